// The framework's main window: the product's name and one button for each of the product's pages
// in this session (action center, event history, settings), each with a line that says what the
// page holds, or that its plug-in does not run here. Lives on the user-interface thread.
#pragma once

#include <QMainWindow>
#include <QVector>

class QLabel;
class QPushButton;

namespace wendlo {

class VariableStore;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(VariableStore* store, QWidget* parent = nullptr);

  // Takes the product's name and which pages' plug-ins run now; called before each showing.
  void Refresh();

 private:
  struct Page {
    const char* trigger;  // the variable that opens the page
    bool framework;       // the framework opens it itself (no plug-in needed)
    QPushButton* button;
    QLabel* note;
    QString description;
  };

  VariableStore* store_;
  QLabel* title_ = nullptr;
  QVector<Page> pages_;
};

}  // namespace wendlo
