// The framework's widget layer (WendloWidgets.so), shared by the framework and its widget
// plug-ins: the interface a widget plug-in answers (`IWidgets`), the registry of widget types a
// plug-in builds on (`WidgetFactory`), the page host of a window of pages (`GroupPageHost`) and
// the framework's message box (`MessageBoxWidget`). Everything here lives on the user-interface
// thread.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <map>
#include <memory>

class QLabel;
class QTabWidget;

#define WENDLO_WIDGETS_EXPORT __attribute__((visibility("default")))

// What a widget plug-in's instance answers: widgets made by type name.
class WENDLO_WIDGETS_EXPORT IWidgets {
 public:
  virtual ~IWidgets();
  // A new widget of that type with that object name and parent; null for a type the plug-in
  // does not make.
  virtual QWidget* create(const QString& type, QWidget* parent, const QString& objectName) = 0;
  // The framework's design-time flag; widget plug-ins of the product ignore it.
  virtual void setDesignMode(bool enabled) = 0;
};

#define WENDLO_IWIDGETS_IID "com.norvane.wendlo.IWidgets/1.0"
Q_DECLARE_INTERFACE(IWidgets, WENDLO_IWIDGETS_IID)

// Makes one widget type.
class WENDLO_WIDGETS_EXPORT AbstractWidgetCreator {
 public:
  virtual ~AbstractWidgetCreator();
  virtual QWidget* create(QWidget* parent) = 0;
};

template <typename T>
class WidgetCreator : public AbstractWidgetCreator {
 public:
  QWidget* create(QWidget* parent) override { return new T(parent); }
};

// A registry of widget types by name, the base of a widget plug-in's instance.
class WENDLO_WIDGETS_EXPORT WidgetFactory : public QObject, public IWidgets {
  Q_OBJECT
  Q_INTERFACES(IWidgets)

 public:
  explicit WidgetFactory(QObject* parent = nullptr);
  ~WidgetFactory() override;

  // Adds a type; a name registered before keeps its first creator (a warning says so) and the
  // answer is false.
  bool registerWidget(const QString& type, std::unique_ptr<AbstractWidgetCreator> creator);
  int count() const;
  QStringList names() const;

  QWidget* create(const QString& type, QWidget* parent, const QString& objectName) override;
  void setDesignMode(bool) override {}

 private:
  std::map<QString, std::unique_ptr<AbstractWidgetCreator>> creators_;
};

// A host of several pages under a name of its own.
class WENDLO_WIDGETS_EXPORT MultiPageHost {
 public:
  virtual ~MultiPageHost();
  // The host's name: what it answers to in the messages meant for it.
  virtual QString name() const = 0;
};

// A host of pages shown one at a time (as tabs) that records which pages the user viewed.
class WENDLO_WIDGETS_EXPORT GroupPageHost : public QWidget, public MultiPageHost {
  Q_OBJECT

 public:
  explicit GroupPageHost(QWidget* parent = nullptr);
  ~GroupPageHost() override;

  QString name() const override;
  // The window the host is in.
  QWidget* topParent() const;
  // The pages shown since the last reset, in the order first shown.
  QList<QWidget*> viewedPages() const;
  void resetViewedPages();

  void addPage(QWidget* page, const QString& title);
  QTabWidget* pages() const { return tabs_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void View(int index);

  QTabWidget* tabs_;
  QList<QPointer<QWidget>> viewed_;
};

// The framework's message box: a panel over its parent with a text and an OK button; nothing
// shows it until it is enabled. Closed() follows its OK.
class WENDLO_WIDGETS_EXPORT MessageBoxWidget : public QWidget {
  Q_OBJECT

 public:
  explicit MessageBoxWidget(QWidget* parent = nullptr);
  ~MessageBoxWidget() override;

  void SetMsgEnabled(bool enabled);
  bool msgEnabled() const { return enabled_; }
  void setText(const QString& text);
  // Shows the box over its parent when it is enabled.
  void ShowMsgBox();

 signals:
  void Closed();

 private:
  void Place();

  QLabel* text_;
  bool enabled_ = false;
};
