// The action-center window's variables and events.
#include "action_center_dialog.h"

#include <QString>

#include "display_manager.h"
#include "norv/logging/log.h"
#include "wendlo/data_peer.h"
#include "wendlo/variable_identifier.h"

namespace brindor {

namespace {

const VariableIdentifier kVisible("@ActionCenter\\Message:visible");
const VariableIdentifier kClosed("@ActionCenter\\Message:closed");
const VariableIdentifier kTriggerShow("@ActionCenter\\Message:triggerShow");
const VariableIdentifier kTriggerHide("@ActionCenter\\Message:triggerHide");
const VariableIdentifier kId("@ActionCenter\\Message:id");
const VariableIdentifier kButton1Clicked("@ActionCenter\\Message:button1Clicked");
const VariableIdentifier kButton2Clicked("@ActionCenter\\Message:button2Clicked");
const VariableIdentifier kButton3Clicked("@ActionCenter\\Message:button3Clicked");
const VariableIdentifier kDismissChecked("@ActionCenter\\Message:dismissChecked");
const VariableIdentifier kHelpClicked("@ActionCenter\\Message:helpClicked");

struct WindowConnection {
  const VariableIdentifier* identifier;
  const char* slot;
};

const WindowConnection kWindowConnections[] = {
    {&kClosed, SLOT(OnClosed())},
    {&kButton1Clicked, SLOT(OnButton1Clicked())},
    {&kButton2Clicked, SLOT(OnButton2Clicked())},
    {&kButton3Clicked, SLOT(OnButton3Clicked())},
    {&kDismissChecked, SLOT(OnDismissToggled())},
    {&kHelpClicked, SLOT(OnHelpClicked())},
};

const VariableIdentifier* const kDeclared[] = {&kVisible, &kId};

}  // namespace

ActionCenterDialog::ActionCenterDialog() = default;

ActionCenterDialog::~ActionCenterDialog() {
  if (dataPeer_ == nullptr) return;
  for (const WindowConnection& connection : kWindowConnections)
    dataPeer_->DisconnectVariable(*connection.identifier, this, connection.slot);
  for (const VariableIdentifier* identifier : kDeclared) dataPeer_->UndeclareVariable(*identifier);
}

void ActionCenterDialog::Initialize(IDataPeer* dataPeer, DisplayManager* manager) {
  dataPeer_ = dataPeer;
  manager_ = manager;
  if (dataPeer_ == nullptr) return;
  for (const VariableIdentifier* identifier : kDeclared) dataPeer_->DeclareVariable(*identifier);
  for (const WindowConnection& connection : kWindowConnections)
    dataPeer_->ConnectVariable(*connection.identifier, this, connection.slot);
}

bool ActionCenterDialog::IsVisible() const {
  return dataPeer_ != nullptr && dataPeer_->GetValue(kVisible, QVariant()).toBool();
}

void ActionCenterDialog::Show(const AC::MessagePtr& message) {
  if (dataPeer_ == nullptr || message == nullptr) return;
  const bool wasVisible = IsVisible();
  dataPeer_->SetValue(kId, QString::fromStdU16String(message->GetId()), 0);
  if (!wasVisible) dataPeer_->FireTrigger(kTriggerShow, false);
}

void ActionCenterDialog::ShowEmpty() {
  if (dataPeer_ == nullptr) return;
  dataPeer_->SetValue(kId, QString(), 0);
  if (!IsVisible()) dataPeer_->FireTrigger(kTriggerShow, false);
}

void ActionCenterDialog::Raise() {
  if (dataPeer_ != nullptr) dataPeer_->FireTrigger(kTriggerShow, false);
}

void ActionCenterDialog::Hide() {
  if (dataPeer_ != nullptr) dataPeer_->FireTrigger(kTriggerHide, false);
}

void ActionCenterDialog::OnButton1Clicked() {
  if (manager_ != nullptr) manager_->OnButtonLaterClicked();
}

void ActionCenterDialog::OnButton2Clicked() {
  if (manager_ != nullptr) manager_->OnButtonAction1Clicked();
}

void ActionCenterDialog::OnButton3Clicked() {
  if (manager_ != nullptr) manager_->OnButtonAction2Clicked();
}

void ActionCenterDialog::OnDismissToggled() {
  if (manager_ == nullptr || dataPeer_ == nullptr) return;
  manager_->OnDismissToggled(dataPeer_->GetValue(kDismissChecked, QVariant()).toBool());
}

void ActionCenterDialog::OnHelpClicked() {
  if (manager_ != nullptr) manager_->OnHelpClicked();
}

void ActionCenterDialog::OnClosed() {
  if (manager_ != nullptr) manager_->OnClosed();
}

void ActionCenterDialog::OnTimer() {}

}  // namespace brindor
