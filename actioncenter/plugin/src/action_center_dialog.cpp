// The action-center window's variables and events.
#include "action_center_dialog.h"

#include <QTimer>

#include "display_manager.h"
#include "norv/logging/log.h"
#include "wendlo/data_peer.h"
#include "wendlo/variable_identifier.h"

namespace brindor {

namespace {

// How long clicks on the three buttons are ignored after ArmGuard, so that a click meant for
// something else does not hit a window that has just appeared.
constexpr int kGuardMs = 500;
constexpr int32_t kFlagNoLaterWhileActive = 0x10;
constexpr int32_t kButtonShield = 0x1;

// Puts the common prefix before the name: "visible" becomes "@ActionCenter\Message:visible".
VariableIdentifier Message(const char* name) {
  return VariableIdentifier(QStringLiteral("@ActionCenter\\Message:") + QString::fromLatin1(name));
}

const VariableIdentifier kVisible = Message("visible");
const VariableIdentifier kClosed = Message("closed");
const VariableIdentifier kTriggerShow = Message("triggerShow");
const VariableIdentifier kTriggerHide = Message("triggerHide");
const VariableIdentifier kButton1Enum = Message("button1Enum");
const VariableIdentifier kButton1Visible = Message("button1Visible");
const VariableIdentifier kButton1Clicked = Message("button1Clicked");
const VariableIdentifier kButton2Label = Message("button2Label");
const VariableIdentifier kButton2Visible = Message("button2Visible");
const VariableIdentifier kButton2Clicked = Message("button2Clicked");
const VariableIdentifier kButton2Shield = Message("button2Shield");
const VariableIdentifier kButton3Label = Message("button3Label");
const VariableIdentifier kButton3Visible = Message("button3Visible");
const VariableIdentifier kButton3Clicked = Message("button3Clicked");
const VariableIdentifier kButton3Shield = Message("button3Shield");
const VariableIdentifier kDismissVisible = Message("dismissVisible");
const VariableIdentifier kDismissChecked = Message("dismissChecked");
const VariableIdentifier kHelpClicked = Message("helpClicked");
const VariableIdentifier kFullTitle = Message("fullTitle");
const VariableIdentifier kFullTitleStyle = Message("fullTitleStyle");
const VariableIdentifier kHtmlContent = Message("htmlContent");
const VariableIdentifier kMainIcon = Message("mainIcon");
const VariableIdentifier kId = Message("id");
const VariableIdentifier kImportance = Message("importance");
// These two are texts that ShowEmpty reads from the localization; the dialog does not write them.
const VariableIdentifier kTitleEmpty("@Localization\\ActionCenter:TitleEmpty");
const VariableIdentifier kMessageEmpty("@Localization\\ActionCenter:MessageEmpty");

// Keeps a variable and its slot together, so that Initialize and Uninitialize connect and
// disconnect exactly the same pairs.
struct WindowConnection {
  const VariableIdentifier* identifier;
  const char* slot;
};

// SLOT turns the method into text that Qt looks up by name at run time. The compiler does not
// notice a renamed slot, so a change of name or parameters must be made here too.
const WindowConnection kWindowConnections[] = {
    {&kClosed, SLOT(OnClosed())},
    {&kButton1Clicked, SLOT(OnButton1Clicked())},
    {&kButton2Clicked, SLOT(OnButton2Clicked())},
    {&kButton3Clicked, SLOT(OnButton3Clicked())},
    {&kDismissChecked, SLOT(OnDismissToggled())},
    {&kHelpClicked, SLOT(OnHelpClicked())},
};

// Initialize declares and Uninitialize undeclares from this one table, which keeps the two in step
// when a variable is added.
const VariableIdentifier* const kDeclared[] = {
    &kVisible,       &kButton1Enum,    &kButton1Visible, &kButton2Label,  &kButton2Visible,
    &kButton2Shield, &kButton3Label,   &kButton3Visible, &kButton3Shield, &kDismissVisible,
    &kFullTitle,     &kFullTitleStyle, &kHtmlContent,    &kMainIcon,      &kId,
    &kImportance,
};

}  // namespace

ActionCenterDialog::ActionCenterDialog() = default;

// Uninitialize uses the peer without a check, so the check has to stand here. The dialog does not
// own the peer, which must therefore outlive it.
ActionCenterDialog::~ActionCenterDialog() {
  if (dataPeer_ != nullptr) Uninitialize();
}

// Undoes Initialize in reverse: the slots are disconnected first, then the variables are
// undeclared. It needs a peer that is not null.
void ActionCenterDialog::Uninitialize() {
  for (const WindowConnection& connection : kWindowConnections)
    dataPeer_->DisconnectVariable(*connection.identifier, this, connection.slot);
  for (const VariableIdentifier* identifier : kDeclared) dataPeer_->UndeclareVariable(*identifier);
}

// Both pointers are kept but not owned, and either may be null: without a peer the methods that
// show things do nothing, and without a manager the events go nowhere. The variables are declared
// before they are connected and set.
void ActionCenterDialog::Initialize(IDataPeer* dataPeer, DisplayManager* manager) {
  dataPeer_ = dataPeer;
  manager_ = manager;
  if (dataPeer_ != nullptr) {
    for (const VariableIdentifier* identifier : kDeclared) dataPeer_->DeclareVariable(*identifier);
    for (const WindowConnection& connection : kWindowConnections)
      dataPeer_->ConnectVariable(*connection.identifier, this, connection.slot);
    dataPeer_->SetValue(kButton1Visible, true, 0);
    dataPeer_->SetValue(kButton2Visible, false, 0);
    dataPeer_->SetValue(kButton3Visible, false, 0);
    dataPeer_->SetValue(kDismissVisible, false, 0);
    dataPeer_->SetValue(kFullTitle, QString(), 0);
    dataPeer_->SetValue(kHtmlContent, QString(), 0);
    dataPeer_->SetValue(kMainIcon, QString(), 0);
  }
  // The timer is a child of the dialog, so Qt deletes it along with the dialog. It is created
  // without a peer as well, because ArmGuard does not depend on one.
  guardTimer_ = new QTimer(this);
  guardTimer_->setSingleShot(true);
  connect(guardTimer_, &QTimer::timeout, this, &ActionCenterDialog::OnTimer);
  NorvTolmLog_PrintA(kLevelDebug, "%s: done", "ActionCenterDialog::Initialize");
}

// The values 1 and 5 share the error icon, even though the model counts 5 as resolved. Any value
// not listed, such as 3, 4 or 0, gets the info icon.
QString ActionCenterDialog::IconForImportance(int importance) {
  switch (importance) {
    case 1:
    case 5:
      return QStringLiteral(":/status/status-error-128.png");
    case 2:
      return QStringLiteral(":/status/status-warning-128.png");
    case 6:
      return QStringLiteral(":/status/status-ok-128.png");
    default:
      return QStringLiteral(":/status/status-info-128.png");
  }
}

// Groups the values just as IconForImportance does. Change both together, or the colour of the
// title and the icon will disagree.
QString ActionCenterDialog::TitleStyleForImportance(int importance) {
  switch (importance) {
    case 1:
    case 5:
      return QStringLiteral("color: #FB3636;");
    case 2:
      return QStringLiteral("color: #FFAB00;");
    case 6:
      return QStringLiteral("color: #00BE5F;");
    default:
      return QStringLiteral("color: #00BAFF;");
  }
}

bool ActionCenterDialog::IsVisible() const {
  return dataPeer_ != nullptr && dataPeer_->GetValue(kVisible, QVariant()).toBool();
}

// Writes all the variables first and fires the show trigger last, so the window does not open with
// parts of the previous message.
void ActionCenterDialog::ShowMessage(const AC::MessageStandard& message) {
  if (dataPeer_ == nullptr) return;
  dataPeer_->SetValue(kFullTitle, QString::fromStdU16String(message.GetTitle()), 0);
  dataPeer_->SetValue(kFullTitleStyle, TitleStyleForImportance(message.GetImportance()), 0);
  dataPeer_->SetValue(kHtmlContent, QString::fromStdU16String(message.GetHtmlContent()), 0);
  dataPeer_->SetValue(kButton1Enum,
                      message.IsActive() ? QStringLiteral("later") : QStringLiteral("close"), 0);
  UpdateButtons(message);
  UpdateIcon(message);
  dataPeer_->SetValue(kDismissVisible, message.CanBeDismissed(), 0);
  // This variable goes both ways: here it shows the stored state, and OnDismissToggled reads it
  // back when the user changes it.
  dataPeer_->SetValue(kDismissChecked, message.IsDismissed(), 0);
  dataPeer_->SetValue(kId, QString::fromStdU16String(message.GetId()), 0);
  dataPeer_->SetValue(kImportance, message.GetImportance(), 0);
  // Only a window that is not yet visible is triggered and guarded. If it is already open, the new
  // message just replaces the old one, and the buttons stay enabled or disabled as they were.
  if (!IsVisible()) {
    ArmGuard();
    dataPeer_->FireTrigger(kTriggerShow, false);
  }
}

void ActionCenterDialog::UpdateButtons(const AC::MessageStandard& message) {
  // Button 1 is hidden only if the flag is set and the message is active. Flags of 20 (0x14)
  // contain 0x10, so an active message loses the button, and once it is resolved the button is
  // back as "close".
  dataPeer_->SetValue(kButton1Visible,
                      !((message.GetFlags() & kFlagNoLaterWhileActive) != 0 && message.IsActive()),
                      0);
  // The window's button 1 is the later or close button, so the message's button 0 appears as
  // button 2 and its button 1 as button 3.
  struct Slot {
    int index;
    const VariableIdentifier& label;
    const VariableIdentifier& visible;
    const VariableIdentifier& shield;
  } places[] = {{0, kButton2Label, kButton2Visible, kButton2Shield},
                {1, kButton3Label, kButton3Visible, kButton3Shield}};
  for (const Slot& slot : places) {
    const AC::Button* button = message.GetButton(slot.index);
    // GetButton gives null for an index the message does not have. Hiding the button is enough;
    // its old label and shield stay set but are not seen.
    if (button == nullptr) {
      dataPeer_->SetValue(slot.visible, false, 0);
      continue;
    }
    dataPeer_->SetValue(slot.label, QString::fromStdU16String(button->GetLabel()), 0);
    dataPeer_->SetValue(slot.visible, true, 0);
    dataPeer_->SetValue(slot.shield, (button->GetFlags() & kButtonShield) != 0, 0);
  }
}

void ActionCenterDialog::UpdateIcon(const AC::MessageStandard& message) {
  QString icon;
  if (message.GetIconPathType() == 1) {
    icon = QString::fromStdU16String(message.GetIconPath());
    // A path that starts with '@' is the name of a variable, and the icon is that variable's
    // value.
    if (icon.startsWith(QLatin1Char('@')))
      icon = dataPeer_->GetValue(VariableIdentifier(icon), QVariant()).toString();
  }
  // Catches every way of ending up without an icon: another path type, an empty path, or a
  // variable with no value.
  if (icon.isEmpty()) icon = IconForImportance(message.GetImportance());
  dataPeer_->SetValue(kMainIcon, icon, 0);
}

// Shows the window with no message: the id is empty and the importance 0, and only the close
// button is left. Unlike ShowMessage it fires the trigger even if the window is visible, and it
// does not arm the guard.
void ActionCenterDialog::ShowEmpty() {
  if (dataPeer_ == nullptr) return;
  const QString title = dataPeer_->GetValue(kTitleEmpty, QVariant()).toString();
  const QString text = dataPeer_->GetValue(kMessageEmpty, QVariant()).toString();
  dataPeer_->SetValue(kFullTitle, title, 0);
  dataPeer_->SetValue(kFullTitleStyle, QStringLiteral("color: #00BE5F;"), 0);
  dataPeer_->SetValue(kHtmlContent, text, 0);
  dataPeer_->SetValue(kButton1Enum, QStringLiteral("close"), 0);
  dataPeer_->SetValue(kButton1Visible, true, 0);
  dataPeer_->SetValue(kButton2Visible, false, 0);
  dataPeer_->SetValue(kButton3Visible, false, 0);
  dataPeer_->SetValue(kMainIcon, QStringLiteral(":/status/status-ok-128.png"), 0);
  dataPeer_->SetValue(kDismissVisible, false, 0);
  dataPeer_->SetValue(kId, QString(), 0);
  dataPeer_->SetValue(kImportance, 0, 0);
  dataPeer_->FireTrigger(kTriggerShow, false);
}

// Starting a running timer begins its time anew, so the full wait counts from the latest call:
// armed at 0 and again at 300 ms, the buttons work from 800 ms on.
void ActionCenterDialog::ArmGuard() {
  buttonsEnabled_ = false;
  if (guardTimer_ != nullptr) guardTimer_->start(kGuardMs);
}

// Fires the show trigger without touching the content. With arm false, clicks go on working as
// they did before.
void ActionCenterDialog::Raise(bool arm) {
  if (arm) ArmGuard();
  if (dataPeer_ != nullptr) dataPeer_->FireTrigger(kTriggerShow, false);
}

// Clears the id and the importance before hiding, so the variables no longer name a message;
// title, text and buttons keep their values until the next show.
void ActionCenterDialog::Hide() {
  if (dataPeer_ == nullptr) return;
  dataPeer_->SetValue(kId, QString(), 0);
  dataPeer_->SetValue(kImportance, 0, 0);
  dataPeer_->FireTrigger(kTriggerHide, false);
}

// A click during the guard time is dropped, not kept for later. The same holds for the two
// handlers below, whose numbers are shifted by one: button 2 is action 1 and button 3 is action 2.
void ActionCenterDialog::OnButton1Clicked() {
  if (buttonsEnabled_ && manager_ != nullptr) manager_->OnButtonLaterClicked();
}

void ActionCenterDialog::OnButton2Clicked() {
  if (buttonsEnabled_ && manager_ != nullptr) manager_->OnButtonAction1Clicked();
}

void ActionCenterDialog::OnButton3Clicked() {
  if (buttonsEnabled_ && manager_ != nullptr) manager_->OnButtonAction2Clicked();
}

// The slot gets no value, so the new state is read from the variable. The toggle, like help and
// close below, does not wait for the guard.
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

// Runs once for each time the guard runs out, and is what lets button clicks through again after
// ArmGuard.
void ActionCenterDialog::OnTimer() {
  buttonsEnabled_ = true;
  NorvTolmLog_PrintA(kLevelDebug, "%s: buttons enabled", "ActionCenterDialog::OnTimer");
}

}  // namespace brindor
