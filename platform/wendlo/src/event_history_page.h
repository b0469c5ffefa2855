// The event-history page: the list that the event-history plug-in publishes in
// "@EventHistory:Content" (date, status icon, text, sub-items and the link of each item) with a
// button that asks the plug-in to clear the history. It tells the plug-in whether it is visible
// through "@EventHistory:visible" and, once it has drawn a list, how many items it shows in
// "@EventHistory:shown". Lives on the user-interface thread.
#pragma once

#include <QVariant>
#include <QWidget>

class QVBoxLayout;

namespace wendlo {

class VariableStore;

class EventHistoryPage : public QWidget {
  Q_OBJECT

 public:
  explicit EventHistoryPage(VariableStore* store, QWidget* parent = nullptr);
  ~EventHistoryPage() override;

  // Draws the items of a published list; an item in another form is left out.
  void SetContent(const QVariant& content);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void SetVisibility(bool visible);

  VariableStore* store_;
  QWidget* list_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  bool closing_ = false;
};

}  // namespace wendlo
