// The window toolkit in this process, offscreen: colours, faces, texts from the customization
// reader, the dialog procedure's routing and the keyboard, the links, the painting of text,
// buttons and images, the combo box's drop-down width and the window operations in pixels.
#include "norvui/norvui.h"

#include <gtest/gtest.h>

#include <QApplication>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "norv/win_api.h"
#include "norvui/customization_texts.h"
#include "win32_testing.h"

namespace {

using namespace NorvUI;
namespace fs = std::filesystem;

// Runs the toolkit's dialogs and controls inside the test process and checks them by state,
// recorded commands and pixels of grabs. Templates describes one dialog with a control of each
// kind, and TestDialog attaches its wrappers to them and records what it receives. Tests of a
// modeless dialog get it from Show and send events straight to its widgets, so an effect can be
// checked on the next line. DoModal blocks instead, so those tests hand in a step that a timer
// runs inside the modal loop. The fixture keeps one QApplication for the process and a GDI+
// instance for the length of a test.
constexpr int kTemplate = 300;
constexpr int kPlainText = 10;
constexpr int kWrapped = 11;
constexpr int kLink = 12;
constexpr int kPlainLink = 13;
constexpr int kImage = 14;
constexpr int kCombo = 15;
constexpr int kEdit = 16;
// The ids 2 and 1 are Win32's IDCANCEL and IDOK. Escape and the close box report 2, so the modal
// cases expect {2, 0} for them.
constexpr int kSecondary = 2;
constexpr int kPrimary = 1;
constexpr int kDisabled = 17;

// The module is static because dialogs are given its address. Positions are dialog units, and the
// order of the list is the tab order the focus test expects: link, combo box, edit, then the
// buttons.
const Module& Templates() {
  static const Module module({DialogTemplate{
      kTemplate,
      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
      0,
      0,
      240,
      200,
      u"Test",
      u"MS Shell Dlg",
      8,
      {
          {kPlainText, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP, 8, 8, 120, 12,
           u"Hello"},
          {kWrapped, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFT, 8, 22, 60, 40, u""},
          {kLink, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | WS_TABSTOP, 8, 64, 200, 12,
           u""},
          {kPlainLink, u"STATIC", WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | WS_TABSTOP, 8, 78,
           200, 12, u""},
          {kImage, u"STATIC", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 130, 8, 54, 48, u""},
          {kCombo, u"COMBOBOX", WS_CHILD | WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, 8, 94, 40,
           60, u""},
          {kEdit, u"EDIT", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 60, 94, 100, 14, u""},
          {kPrimary, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 8, 170, 60,
           20, u"OK"},
          {kSecondary, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 76, 170, 60,
           20, u"Cancel"},
          {kDisabled, u"BUTTON", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 144, 170, 60,
           20, u"Off"},
      }}});
  return module;
}

// The dialog of these tests: every control attached; commands and timer ticks recorded, and a
// step run on the first tick of timer 1 (for the modal runs).
class TestDialog : public Dialog {
 public:
  // The wrappers can be attached here because the windows of the template exist by now. The edit
  // gets no wrapper and is reached through GetItem.
  BOOL OnInitDialog() override {
    text.Attach(GetItem(kPlainText));
    wrapped.Attach(GetItem(kWrapped));
    link.Attach(GetItem(kLink));
    plainLink.Attach(GetItem(kPlainLink));
    image.Attach(GetItem(kImage));
    combo.Attach(GetItem(kCombo));
    primary.Attach(GetItem(kPrimary));
    secondary.Attach(GetItem(kSecondary));
    disabled.Attach(GetItem(kDisabled));
    link.SetLinkText(u"See [#]details[#] here");
    // One marker is no link, so this control loses the WS_TABSTOP its template gave it, and the
    // first Tab from the link goes to the combo box.
    plainLink.SetLinkText(u"No [#]link here");
    secondary.SetPrimary(false);
    disabled.Enable(false);
    // Modeless dialogs have no step and so get no timer, which leaves their ticks at 0.
    if (step) SetTimer(hwnd_, 1, 1, nullptr);
    return TRUE;
  }
  // Records the command before acting on it, so that the command that ends the dialog is in the
  // list too. Others go to the base class, which ends the dialog for the ids 1 and 2.
  LRESULT OnCommand(int id, int code, HWND control) override {
    commands.emplace_back(id, code);
    if (endOnCommand != 0 && id == endOnCommand) {
      // 77 is no button's id, so this result shows that the dialog ended here and not in the base
      // class.
      EndDialog(hwnd_, 77);
      return 0;
    }
    return Dialog::OnCommand(id, code, control);
  }
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == WM_TIMER) {
      ++ticks;
      // Stopped before the step runs, as the step may end the dialog. This also makes it run once:
      // the modal test expects exactly one tick.
      KillTimer(hwnd_, wparam);
      if (step) step(*this);
      return 0;
    }
    return Dialog::HandleMessage(message, wparam, lparam);
  }
  void OnDestroy() override { destroyed = true; }
  LRESULT OnDrawItem(WPARAM wparam, LPARAM lparam) override {
    const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
    // Recorded for every button that asks, including those this dialog then leaves undrawn.
    drawn.emplace_back(static_cast<int>(wparam), item->itemState);
    if (static_cast<int>(wparam) == kPrimary) {
      primary.DrawItem(item);
      return TRUE;
    }
    // The primary button alone is drawn here. For the others the base class's answer makes the
    // button draw itself.
    return Dialog::OnDrawItem(wparam, lparam);
  }

  // Members go before the Dialog base does, so a wrapper may be destroyed while its window still
  // exists; the last test covers that case.
  TextBlock text;
  TextBlock wrapped;
  StaticLink link;
  StaticLink plainLink;
  Image image;
  Combobox combo;
  Button primary;
  Button secondary;
  Button disabled;
  // Pairs of control id and notification code, in order of arrival.
  std::vector<std::pair<int, int>> commands;
  // Pairs of control id and item state, in order of drawing.
  std::vector<std::pair<int, UINT>> drawn;
  std::function<void(TestDialog&)> step;
  // 0 switches this off; then the base class alone decides what ends the dialog.
  int endOnCommand = 0;
  int ticks = 0;
  bool destroyed = false;
};

// Goes to the given widget whether or not it has the focus, and is handled before the call
// returns. The release follows to the same widget, so handling the press must not delete it.
void Key(QWidget* widget, int key, const QString& text = QString()) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

void Mouse(QWidget* widget, QEvent::Type type, QPoint point) {
  // Qt's button is the one that caused the event, and a move has none. The buttons are those still
  // held after it: the left one after a press, none after its release.
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
  QMouseEvent event(type, QPointF(point), widget->mapToGlobal(point), button, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

void ClickAt(QWidget* widget, QPoint point) {
  // The move comes first, as with a real pointer, so that the hover state is set when the button
  // goes down.
  Mouse(widget, QEvent::MouseMove, point);
  Mouse(widget, QEvent::MouseButtonPress, point);
  Mouse(widget, QEvent::MouseButtonRelease, point);
}

QPoint Middle(const RECT& r) { return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2); }

// Compares each channel by itself and ignores alpha. A tolerance takes in the blended edge pixels
// of text: with 60, the colour (50, 50, 210) still counts as (0, 0, 255).
bool Has(const QImage& image, QRgb color, int tolerance = 0) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (std::abs(qRed(p) - qRed(color)) <= tolerance &&
          std::abs(qGreen(p) - qGreen(color)) <= tolerance &&
          std::abs(qBlue(p) - qBlue(color)) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}

std::u16string WindowTextOf(Dialog* dialog, int id) { return dialog->GetText(id); }

// Masks the alpha byte, which Qt sets to 0xFF in opaque colours; Rgb does the same, so the two can
// be compared directly.
QRgb At(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }
QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b) & 0xFFFFFF; }

class NorvUITest : public win32::testing::MachineTest {
 protected:
  // The environment is set before QApplication is created, since Qt reads the platform and the
  // font resolution at that point. The fixed 96 dpi is what the expected pixel sizes are based on.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_FONT_DPI", "96", 1);
    // QApplication keeps references to argc and argv, so both have to last as long as it does.
    static int argc = 1;
    static char name[] = "norvui_tests";
    static char* argv[] = {name, nullptr};
    // Qt allows a single application object per process, so a second run of the suite reuses the
    // existing one.
    if (QApplication::instance() == nullptr) {
      // Qt's platform plug-in never frees what it allocates for its screens.
#if defined(__SANITIZE_ADDRESS__)
      __lsan_disable();
#endif
      app_ = new QApplication(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
      __lsan_enable();
#endif
    }
  }
  void SetUp() override {
    MachineTest::SetUp();
    gdiPlus_ = std::make_unique<GdiPlus::Instance>();
  }
  void TearDown() override {
    gdiPlus_.reset();
    // Widgets given to deleteLater are deleted by the event loop, which does not run between
    // tests. Sending these events now deletes them before the machine root is taken down.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MachineTest::TearDown();
  }
  // A modeless dialog of the test template, shown and active.
  std::unique_ptr<TestDialog> Show() {
    auto dialog = std::make_unique<TestDialog>();
    HWND window = dialog->Create(&Templates(), kTemplate, nullptr);
    EXPECT_NE(window, nullptr);
    // EXPECT and a test of the pointer, because ASSERT cannot be used in a function that returns a
    // value.
    if (window != nullptr) {
      window->show();
      QApplication::setActiveWindow(window);
      // Lets the show and activation events arrive, so that the focus can settle before the test
      // goes on.
      QApplication::processEvents();
    }
    return dialog;
  }
  // Writes below the machine root: the name "drive_c/icon.png" is the file a test then loads as
  // C:\icon.png.
  std::string WritePng(const std::string& name, int w, int h, QColor color) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    const fs::path path = root() / name;
    image.save(QString::fromStdString(path.string()), "PNG");
    return path.string();
  }
  // Never deleted; it serves all tests of this suite.
  static QApplication* app_;
  std::unique_ptr<GdiPlus::Instance> gdiPlus_;
};
QApplication* NorvUITest::app_ = nullptr;

TEST_F(NorvUITest, ColoursParseAsHexadecimalWithTheShortTextColour) {
  // The length is counted with the "#": "#FFFF" has five characters and gives the default colour,
  // as does "abcde". The digits are in the order red, green, blue, so "0000ff" is pure blue.
  const struct {
    std::u16string text;
    COLORREF expected;
  } cases[] = {
      {u"", RGB(203, 86, 195)},         {u"#FFFF", RGB(203, 86, 195)},
      {u"abcde", RGB(203, 86, 195)},    {u"FFFFFF", RGB(255, 255, 255)},
      {u"#FFFFFF", RGB(255, 255, 255)}, {u"#12ab34", RGB(0x12, 0xAB, 0x34)},
      {u"0000ff", RGB(0, 0, 255)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseColor(c.text), c.expected) << std::string(c.text.begin(), c.text.end());
  }
}

TEST_F(NorvUITest, FontFacesFollowWeightAndSystemVersionAndDrawWithDejaVuSans) {
  // The weights sit on the limits: 599 is still the regular face and 600 the semibold one. At
  // version 6.1 a weight of 300 has no light face of its own, and at 5.1 the weight makes no
  // difference.
  const struct {
    DWORD major, minor;
    int weight;
    std::u16string face;
  } cases[] = {
      {10, 0, 200, u"Segoe UI Light"},
      {10, 0, 300, u"Segoe UI Semilight"},
      {10, 0, 400, u"Segoe UI"},
      {10, 0, 600, u"Segoe UI Semibold"},
      {10, 0, 599, u"Segoe UI"},
      {6, 1, 300, u"Segoe UI"},
      {6, 0, 700, u"Segoe UI Semibold"},
      {5, 1, 400, u"Tahoma"},
      {5, 1, 200, u"Tahoma"},
  };
  for (const auto& c : cases) {
    NorvOs::SetSystemVersionForTesting(c.major, c.minor, 1000, 0, 1);
    const Font font(10, c.weight);
    EXPECT_EQ(font.FaceName(), c.face) << c.major << "." << c.minor << " weight " << c.weight;
    // 10 points at 96 dpi are 10 * 96 / 72 = 13.3 pixels, rounded to 13. The minus sign is the
    // Win32 way of giving the character height instead of the cell height.
    EXPECT_EQ(font.Height(), -13);
    EXPECT_EQ(font.Get()->family(), QStringLiteral("DejaVu Sans"));
  }
  // The version set above holds for the whole process and would change the faces in later tests.
  // The loop uses EXPECT so that a failure still gets here.
  NorvOs::ResetSystemVersionForTesting();
  const Font styled(12, 400, Font::kItalic | Font::kUnderline | Font::kStrikeOut);
  EXPECT_TRUE(styled.Get()->italic() && styled.Get()->underline() && styled.Get()->strikeOut());
  EXPECT_EQ(styled.Height(), -16);
}

TEST_F(NorvUITest, CustomizationTextsShowThePointerSignAndTheKeyForAMissingText) {
  const fs::path folder = root() / "drive_c/Program Files/Norvane/Customization";
  fs::create_directories(folder);
  for (fs::path p = folder; p != root() / "drive_c"; p = p.parent_path()) {
    fs::permissions(p, fs::perms(0755));
  }
  std::ofstream(folder / "100.txt") << "[Localization\\SampleDialog]\nBanner=Restart now\n"
                                       "[@Style]\nC2=#12ab34\n";
  fs::permissions(folder / "100.txt", fs::perms(0644));
  // The mapping must stand before LoadReader, which loads the library through it.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Brenlow.dll", BRENLOW_PATH));
  ASSERT_EQ(CustomizationTexts::LoadReader(), 0);
  TOLMCustomizationReaderHandle handle = nullptr;
  ASSERT_EQ(CustomizationTexts::OpenReader(&handle), 0);
  ASSERT_NE(handle, nullptr);
  {
    const CustomizationTexts texts(handle);
    EXPECT_EQ(texts.GetText(u"Localization\\SampleDialog", u"Banner"), u"Restart now");
    EXPECT_EQ(texts.GetText(u"Localization\\SampleDialog", u"Title"), u"\u25BATitle");
    EXPECT_EQ(texts.GetText(u"Localization\\Other", u"Banner"), u"\u25BABanner");
    EXPECT_EQ(texts.GetStyleConstant(u"C2"), u"#12ab34");
    // A missing style constant gives an empty text, not the sign and the key: a marker would be
    // useless as a colour or a path.
    EXPECT_EQ(texts.GetStyleConstant(u"C7"), u"");
  }
  // Without a reader the answers are the same as for missing entries, so callers need no check of
  // their own.
  const CustomizationTexts none(nullptr);
  EXPECT_EQ(none.GetText(u"Localization\\SampleDialog", u"Title"), u"\u25BATitle");
  EXPECT_EQ(none.GetStyleConstant(u"C2"), u"");
}

// The slots of a virtual member function as the compiler numbers them (the Itanium ABI keeps a
// virtual function's vtable offset plus one in its pointer).
template <typename F>
ptrdiff_t Slot(F function) {
  // The pointer to a member function is two words long and the first holds the offset plus one.
  // With 8-byte pointers slot 2 has offset 16, which is stored as 17, and (17 - 1) / 8 gives 2.
  // This holds for virtual functions; for others the word is an address.
  ptrdiff_t raw;
  std::memcpy(&raw, &function, sizeof(raw));
  return (raw - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

TEST_F(NorvUITest, VirtualOperationsKeepTheirSlotOrder) {
  const std::vector<ptrdiff_t> dialog = {
      Slot(&Dialog::DoModal),      Slot(&Dialog::Create),    Slot(&Dialog::HandleMessage),
      Slot(&Dialog::OnInitDialog), Slot(&Dialog::OnCommand), Slot(&Dialog::OnDrawItem),
      Slot(&Dialog::OnCtlColor),   Slot(&Dialog::OnDestroy), Slot(&Dialog::SetRedraw)};
  // Image adds its two functions after those of Control, so they must continue the same count.
  const std::vector<ptrdiff_t> control = {
      Slot(&Control::Attach),      Slot(&Control::Click),         Slot(&Control::OnStateChanged),
      Slot(&Control::Paint),       Slot(&Control::NotifyParent),  Slot(&Control::OnPaint),
      Slot(&Control::SetFocused),  Slot(&Control::OnLButtonDown), Slot(&Control::OnLButtonUp),
      Slot(&Control::OnMouseMove), Slot(&Control::OnMouseLeave),  Slot(&Control::OnDestroy),
      Slot(&Control::WindowProc),  Slot(&Image::SetImage),        Slot(&Image::SetTint)};
  for (const auto* table : {&dialog, &control}) {
    // The destructor comes first (two entries in this ABI), then the operations in order.
    EXPECT_EQ(table->front(), 2);
    // A virtual function that is inserted, removed or moved breaks the step of one and is reported
    // by its index.
    for (size_t i = 1; i < table->size(); ++i) EXPECT_EQ((*table)[i], (*table)[i - 1] + 1) << i;
  }
}

TEST_F(NorvUITest, AMissingTemplateGivesMinusOne) {
  TestDialog dialog;
  // -1 is no control id, so callers can tell it from the result of a dialog that ran. Create
  // reports the same failure with a null window.
  EXPECT_EQ(dialog.DoModal(&Templates(), 999, nullptr), -1);
  EXPECT_EQ(dialog.DoModal(nullptr, kTemplate, nullptr), -1);
  EXPECT_EQ(dialog.Create(&Templates(), 999, nullptr), nullptr);
  EXPECT_EQ(dialog.GetHwnd(), nullptr);
}

TEST_F(NorvUITest, TheModalLoopEndsByCommandKeysCloseBoxAndClicks) {
  // The step acts once the modal loop is running. Cases that end through a button expect its id as
  // the result. Those on the link set endOnCommand and expect 77, as a link's command does not end
  // a dialog by itself.
  const struct {
    const char* name;
    std::function<void(TestDialog&)> step;
    int endOnCommand;
    INT_PTR result;
    std::vector<std::pair<int, int>> commands;
  } cases[] = {
      {"Escape", [](TestDialog& d) { Key(d.GetHwnd(), Qt::Key_Escape); }, 0, 2, {{2, 0}}},
      {"close box", [](TestDialog& d) { d.GetHwnd()->close(); }, 0, 2, {{2, 0}}},
      {"Enter: the default button",
       [](TestDialog& d) { Key(d.GetItem(kEdit), Qt::Key_Return); },
       0,
       1,
       {{1, 0}}},
      {"Enter: the focused push button before the default one",
       [](TestDialog& d) {
         // With the focus on a push button Return presses that one; the case before it has the
         // focus elsewhere and falls back to the default button.
         d.GetItem(kSecondary)->setFocus();
         Key(d.GetItem(kSecondary), Qt::Key_Return);
       },
       0,
       2,
       {{2, 0}}},
      {"click on the secondary button",
       [](TestDialog& d) { ClickAt(d.GetItem(kSecondary), QPoint(10, 10)); },
       0,
       2,
       {{2, 0}}},
      {"Space on a button",
       [](TestDialog& d) { Key(d.GetItem(kPrimary), Qt::Key_Space, QStringLiteral(" ")); },
       0,
       1,
       {{1, 0}}},
      {"Space on a link",
       [](TestDialog& d) { Key(d.GetItem(kLink), Qt::Key_Space, QStringLiteral(" ")); },
       kLink,
       77,
       {{kLink, 0}}},
      {"click on the link part",
       [](TestDialog& d) { ClickAt(d.GetItem(kLink), Middle(d.link.LinkRect())); },
       kLink,
       77,
       {{kLink, 0}}},
      {"EndDialog from the timer", [](TestDialog& d) { EndDialog(d.GetHwnd(), 42); }, 0, 42, {}},
  };
  for (const auto& c : cases) {
    TestDialog dialog;
    dialog.step = c.step;
    dialog.endOnCommand = c.endOnCommand;
    // For Return in the edit: the tick sends the key, the default button gives command {1, 0}, the
    // base class ends the dialog, and DoModal returns 1.
    EXPECT_EQ(dialog.DoModal(&Templates(), kTemplate, nullptr), c.result) << c.name;
    EXPECT_EQ(dialog.commands, c.commands) << c.name;
    EXPECT_EQ(dialog.ticks, 1) << c.name;
    EXPECT_TRUE(dialog.destroyed) << c.name;
    // Both the dialog and its attached wrappers must have let go of their windows by the time
    // DoModal returns.
    EXPECT_EQ(dialog.GetHwnd(), nullptr) << c.name;
    EXPECT_EQ(dialog.link.GetHwnd(), nullptr) << c.name;
  }
}

TEST_F(NorvUITest, TabMovesTheFocusOverTheTabStopsAndTheLinksStateFollows) {
  auto dialog = Show();
  HWND window = dialog->GetHwnd();
  // The first tab stop has the focus: the link with a link part (the plain one has none).
  ASSERT_TRUE(win32::testing::WaitFor([&] { return dialog->GetItem(kLink)->hasFocus(); }));
  EXPECT_EQ(dialog->link.GetState() & Control::kFocusMask, Control::kFocusMask);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    // The focus widget is asked for afresh on each round, since the Tab before has moved it.
    Key(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(GetDlgCtrlID(QApplication::focusWidget()));
  }
  // The disabled button takes no focus; the order wraps round.
  EXPECT_EQ(order, (std::vector<int>{kCombo, kEdit, kPrimary, kSecondary, kLink}));
  // The focus passed over this button two Tabs earlier, so its focus state must be gone again.
  EXPECT_EQ(dialog->primary.GetState() & Control::kFocusMask, 0u);
  (void)window;
}

TEST_F(NorvUITest, LinkPartsTabStopsCursorsAndClicks) {
  auto dialog = Show();
  // The first two markers enclose the link. With one marker the whole text is prefix, marker
  // included; a third one stays in the suffix, as in "c[#]d".
  const struct {
    std::u16string text;
    std::u16string prefix, link, suffix;
  } cases[] = {
      {u"See [#]details[#] here", u"See ", u"details", u" here"},
      {u"No [#]link here", u"No [#]link here", u"", u""},
      {u"Plain", u"Plain", u"", u""},
      {u"[#]all[#]", u"", u"all", u""},
      {u"a[#]b[#]c[#]d", u"a", u"b", u"c[#]d"},
  };
  // The same control takes the texts in turn, so the tab stop has to come back as well: the plain
  // texts remove it and "[#]all[#]" restores it.
  for (const auto& c : cases) {
    dialog->link.SetLinkText(c.text);
    EXPECT_EQ(dialog->link.Prefix(), c.prefix);
    EXPECT_EQ(dialog->link.Link(), c.link);
    EXPECT_EQ(dialog->link.Suffix(), c.suffix);
    EXPECT_EQ(dialog->link.GetText(), c.prefix + c.link + c.suffix);
    EXPECT_EQ((dialog->link.GetStyle() & WS_TABSTOP) != 0, !c.link.empty());
  }
  dialog->link.SetWholeLink(u"everything");
  EXPECT_EQ(dialog->link.Link(), u"everything");
  // Puts back a text with a prefix, which the hover and click checks below need.
  dialog->link.SetLinkText(u"See [#]details[#] here");

  // The plain text: no tab stop, never the hand, no click anywhere.
  HWND plain = dialog->GetItem(kPlainLink);
  EXPECT_EQ(dialog->plainLink.GetStyle() & WS_TABSTOP, 0u);
  EXPECT_EQ(plain->focusPolicy(), Qt::NoFocus);
  // Tries points across the whole width, 7 pixels apart. The clicks are judged further down, where
  // the list of commands must still be empty.
  for (int x = 1; x < plain->width(); x += 7) {
    Mouse(plain, QEvent::MouseMove, QPoint(x, plain->height() / 2));
    EXPECT_NE(plain->cursor().shape(), Qt::PointingHandCursor) << x;
    ClickAt(plain, QPoint(x, plain->height() / 2));
  }
  EXPECT_EQ(dialog->plainLink.GetState() & Control::kHoverMask, 0u);

  // The link: the hand and the hover state over the link part only; a click there is command
  // code 0, on the prefix nothing.
  HWND link = dialog->GetItem(kLink);
  const RECT part = dialog->link.LinkRect();
  // Makes sure the link part is wide enough for its middle to lie well inside it.
  ASSERT_GT(part.right - part.left, 10);
  Mouse(link, QEvent::MouseMove, Middle(part));
  EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(dialog->link.GetState() & Control::kHoverMask, Control::kHoverMask);
  // Two pixels from the left edge is still within "See ", so the pointer has left the link part
  // without leaving the control.
  Mouse(link, QEvent::MouseMove, QPoint(2, link->height() / 2));
  EXPECT_EQ(dialog->link.GetState() & Control::kHoverMask, 0u);
  EXPECT_NE(link->cursor().shape(), Qt::PointingHandCursor);
  ClickAt(link, QPoint(2, link->height() / 2));
  EXPECT_TRUE(dialog->commands.empty());
  ClickAt(link, Middle(part));
  // Exactly one command in all: neither the plain text nor the prefix has added any.
  EXPECT_EQ(dialog->commands, (std::vector<std::pair<int, int>>{{kLink, 0}}));
}

TEST_F(NorvUITest, TextIsPaintedInItsColourAndGreyWhenDisabled) {
  auto dialog = Show();
  dialog->text.SetTextColor(RGB(255, 0, 0));
  QImage enabled = dialog->GetItem(kPlainText)->grab().toImage();
  EXPECT_TRUE(Has(enabled, Rgb(255, 0, 0)));
  // Without this check the grey found below could have been there before the text was disabled.
  EXPECT_FALSE(Has(enabled, Rgb(191, 191, 191)));
  dialog->text.Enable(false);
  QImage disabled = dialog->GetItem(kPlainText)->grab().toImage();
  EXPECT_TRUE(Has(disabled, Rgb(191, 191, 191)));
  // The tolerance also rules out reddish edge pixels, which an exact comparison would miss.
  EXPECT_FALSE(Has(disabled, Rgb(255, 0, 0), 40));
  // The background is the dialog's white brush.
  EXPECT_EQ(At(disabled, disabled.width() - 2, 1), Rgb(255, 255, 255));
}

TEST_F(NorvUITest, TheLinkPartIsUnderlinedInTheLinkColourAndTheHoverColour) {
  auto dialog = Show();
  HWND link = dialog->GetItem(kLink);
  const RECT part = dialog->link.LinkRect();
  QImage still = link->grab().toImage();
  // Cuts the grab at the link's rectangle, so that the colours of the two parts can be checked
  // separately.
  QImage prefix = still.copy(0, 0, part.left, still.height());
  QImage linkPart = still.copy(part.left, 0, part.right - part.left, still.height());
  EXPECT_TRUE(Has(linkPart, Rgb(0, 0, 255)));
  EXPECT_FALSE(Has(prefix, Rgb(0, 0, 255), 60));
  EXPECT_TRUE(Has(prefix, Rgb(0, 0, 0), 60));
  // The underline: a row of the link part in the link colour across most of its width.
  int longest = 0;
  for (int y = 0; y < linkPart.height(); ++y) {
    int run = 0;
    for (int x = 0; x < linkPart.width(); ++x) {
      // Counts link-coloured pixels in a row and starts again at any other colour. Letters alone
      // give short runs; a line under the text gives one of nearly full width.
      run = At(linkPart, x, y) == Rgb(0, 0, 255) ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  // Four pixels of slack allow for the ends of the rectangle.
  EXPECT_GE(longest, linkPart.width() - 4);
  Mouse(link, QEvent::MouseMove, Middle(part));
  QImage hovered =
      link->grab().toImage().copy(part.left, 0, part.right - part.left, still.height());
  EXPECT_TRUE(Has(hovered, Rgb(102, 102, 255)));
  EXPECT_FALSE(Has(hovered, Rgb(0, 0, 255)));
}

TEST_F(NorvUITest, ButtonsPaintTheirStates) {
  auto dialog = Show();
  for (Button* button : {&dialog->primary, &dialog->secondary, &dialog->disabled}) {
    // The checks below show the roles: first the resting colour, then the fill and the text colour
    // while hovered.
    button->SetColors(RGB(200, 0, 0), RGB(0, 120, 0), RGB(255, 255, 0));
  }
  auto grab = [&](int id) { return dialog->GetItem(id)->grab().toImage(); };
  const QImage disabled = grab(kDisabled);
  const int h = disabled.height();
  // Four pixels in at half height is inside the fill but left of the caption, so the sample is not
  // a pixel of text.
  EXPECT_EQ(At(disabled, 4, h / 2), Rgb(242, 242, 242));
  EXPECT_TRUE(Has(disabled, Rgb(191, 191, 191)));
  EXPECT_FALSE(Has(disabled, Rgb(200, 0, 0), 40));

  const QImage secondary = grab(kSecondary);
  EXPECT_EQ(At(secondary, 0, h / 2), Rgb(200, 0, 0));
  EXPECT_EQ(At(secondary, 1, h / 2), Rgb(200, 0, 0));
  // The frame is two pixels wide: columns 0 and 1 have the colour, and column 2 is already the
  // white inside.
  EXPECT_EQ(At(secondary, 2, h / 2), Rgb(255, 255, 255));
  EXPECT_EQ(At(secondary, secondary.width() - 2, h / 2), Rgb(200, 0, 0));
  EXPECT_EQ(At(secondary, secondary.width() / 2, 1), Rgb(200, 0, 0));

  const QImage primary = grab(kPrimary);
  EXPECT_EQ(At(primary, 4, h / 2), Rgb(200, 0, 0));
  EXPECT_TRUE(Has(primary, Rgb(255, 255, 255)));
  Mouse(dialog->GetItem(kPrimary), QEvent::MouseMove, QPoint(10, 10));
  ASSERT_EQ(dialog->primary.GetState() & Control::kHoverMask, Control::kHoverMask);
  const QImage hovered = grab(kPrimary);
  EXPECT_EQ(At(hovered, 4, h / 2), Rgb(0, 120, 0));
  EXPECT_TRUE(Has(hovered, Rgb(255, 255, 0), 60));
  // Rounded: the corner pixel is the background.
  EXPECT_EQ(At(hovered, 0, 0), Rgb(255, 255, 255));
  // The pointer is simulated, so Qt sends no leave event by itself.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(dialog->GetItem(kPrimary), &leave);
  EXPECT_EQ(dialog->primary.GetState() & Control::kHoverMask, 0u);
}

TEST_F(NorvUITest, TwoColourButtonsAreDrawnThroughTheDialogsDrawItem) {
  auto dialog = Show();
  // With two colours the button asks the dialog to draw it, which fills the drawn list.
  dialog->primary.SetColors(RGB(200, 0, 0), RGB(0, 0, 160));
  dialog->secondary.SetColors(RGB(0, 90, 0), RGB(0, 0, 160));
  dialog->secondary.SetPrimary(false);
  dialog->disabled.SetColors(RGB(200, 0, 0), RGB(0, 0, 160));
  HWND primary = dialog->GetItem(kPrimary);
  const int h = primary->height();
  auto grab = [&](int id) { return dialog->GetItem(id)->grab().toImage(); };
  EXPECT_EQ(At(grab(kPrimary), 4, h / 2), Rgb(200, 0, 0));
  ASSERT_FALSE(dialog->drawn.empty());
  EXPECT_EQ(dialog->drawn.back(), (std::pair<int, UINT>{kPrimary, 0}));
  // Pressed: the second colour.
  Mouse(primary, QEvent::MouseMove, QPoint(10, 10));
  Mouse(primary, QEvent::MouseButtonPress, QPoint(10, 10));
  EXPECT_EQ(At(grab(kPrimary), 4, h / 2), Rgb(0, 0, 160));
  // Both flags, because the move before the press has made the button hovered as well.
  EXPECT_EQ(dialog->drawn.back(), (std::pair<int, UINT>{kPrimary, ODS_SELECTED | ODS_HOTLIGHT}));
  // Leaving while the button is held shows the first colour again. No release follows, so there
  // must be no command.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(primary, &leave);
  EXPECT_EQ(At(grab(kPrimary), 4, h / 2), Rgb(200, 0, 0));
  EXPECT_TRUE(dialog->commands.empty());
  // A dialog that does not draw it: the button draws itself, framed in its first colour.
  const QImage secondary = grab(kSecondary);
  EXPECT_EQ(At(secondary, 0, h / 2), Rgb(0, 90, 0));
  EXPECT_EQ(At(secondary, 4, h / 2), Rgb(255, 255, 255));
  const QImage disabled = grab(kDisabled);
  EXPECT_EQ(At(disabled, 4, h / 2), Rgb(242, 242, 242));
  EXPECT_TRUE(Has(disabled, Rgb(191, 191, 191)));
  // The last entry is the disabled button, as it was grabbed last. It asked the dialog as well,
  // was recorded and then drew itself.
  EXPECT_EQ(dialog->drawn.back(), (std::pair<int, UINT>{kDisabled, ODS_DISABLED}));
}

TEST_F(NorvUITest, TitleBarIconsFlashingAndTheWarningMessageBox) {
  auto dialog = Show();
  HWND window = dialog->GetHwnd();
  // The file does not exist yet, so loading must fail with null; the same call succeeds once it is
  // written.
  EXPECT_EQ(LoadImageW(nullptr, u"C:\\icon.png", IMAGE_ICON, 0, 0, LR_LOADFROMFILE), nullptr);
  WritePng("drive_c/icon.png", 32, 32, QColor(0, 100, 200));
  HICON icon = LoadImageW(nullptr, u"C:\\icon.png", IMAGE_ICON, 16, 16, LR_LOADFROMFILE);
  ASSERT_NE(icon, nullptr);
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  EXPECT_FALSE(window->windowIcon().isNull());
  // Destroyed after the window has been given the icon.
  EXPECT_TRUE(DestroyIcon(icon));
  const FLASHWINFO flash{sizeof(FLASHWINFO), window, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
  FlashWindowEx(&flash);
  EXPECT_FALSE(FlashWindowEx(nullptr));

  // The message box is modal: a timer answers it once it is up.
  QMessageBox::Icon shown = QMessageBox::NoIcon;
  QString text;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    // MessageBoxW does not return until the box is answered, but its loop still serves this timer.
    // Ticks before the box is up find no modal widget and do nothing.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->icon();
      text = box->text();
      box->accept();
    }
  });
  answer.start(1);
  EXPECT_EQ(MessageBoxW(window, u"Disk full", u"Caption", MB_OK | MB_ICONWARNING), IDOK);
  EXPECT_EQ(shown, QMessageBox::Warning);
  EXPECT_EQ(text, QStringLiteral("Disk full"));
}

// The first and last rows with ink (anything not white) of an image, -1 without ink.
std::pair<int, int> InkRows(const QImage& image) {
  // The first row is set once and the last moves on with each row that has ink: ink in the rows 5
  // to 17 gives {5, 17}.
  int first = -1, last = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (At(image, x, y) != Rgb(255, 255, 255)) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  return {first, last};
}

TEST_F(NorvUITest, MultiLineTextIsPlacedByItsVerticalFormatAndEmptyTextDrawsNothing) {
  const Font font(10, 400);
  const int line = QFontMetrics(*font.Get()).height();
  auto draw = [&](const std::u16string& text, UINT format) {
    QImage image(100, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    DrawText(&painter, RECT{0, 0, 100, 120}, text, font.Get(), RGB(0, 0, 0), format);
    // The painter has to finish before the image is returned.
    painter.end();
    return image;
  };
  const std::u16string text = u"one two three four";  // two or more lines at 100 pixels
  const auto top = InkRows(draw(text, DT_LEFT));
  const auto middle = InkRows(draw(text, DT_LEFT | DT_VCENTER));
  const auto bottom = InkRows(draw(text, DT_LEFT | DT_BOTTOM));
  ASSERT_GE(top.first, 0);
  EXPECT_LT(top.first, line);
  EXPECT_GT(top.second - top.first, line);  // more than one line
  // The middle of the ink may be off from 60, half of the 120 rows, by up to half a line, as
  // letters do not fill their line evenly.
  EXPECT_NEAR((middle.first + middle.second) / 2.0, 60, line / 2.0);
  EXPECT_GT(bottom.second, 120 - line);
  EXPECT_EQ(InkRows(draw(u"", DT_LEFT)).first, -1);
  // A single line stays on one line, vertically centred when asked.
  const auto single = InkRows(draw(text, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS));
  // The same text that took several lines above must now fit within the height of one.
  EXPECT_LT(single.second - single.first, line);
  EXPECT_NEAR((single.first + single.second) / 2.0, 60, line / 2.0);
}

// A dialog whose control brush is not white.
class TintedDialog : public TestDialog {
 public:
  // Hands out the address of a member, so the brush lives as long as the dialog. The same brush
  // serves every control and the dialog itself.
  HBRUSH OnCtlColor(HDC, HWND) override { return &brush; }
  Brush brush{RGB(10, 20, 30)};
};

TEST_F(NorvUITest, TheControlColourBrushOfTheDialogIsTheBackgroundOfItsControls) {
  TintedDialog dialog;
  HWND window = dialog.Create(&Templates(), kTemplate, nullptr);
  ASSERT_NE(window, nullptr);
  const QImage text = dialog.GetItem(kPlainText)->grab().toImage();
  EXPECT_EQ(At(text, text.width() - 2, 1), Rgb(10, 20, 30));
  const QImage link = dialog.GetItem(kPlainLink)->grab().toImage();
  EXPECT_EQ(At(link, link.width() - 2, 1), Rgb(10, 20, 30));
  const QImage whole = window->grab().toImage();
  EXPECT_EQ(At(whole, whole.width() - 2, whole.height() - 2), Rgb(10, 20, 30));
  // The counterpart: without the override the background is white, so the colour above comes from
  // OnCtlColor.
  TestDialog plain;
  ASSERT_NE(plain.Create(&Templates(), kTemplate, nullptr), nullptr);
  const QImage white = plain.GetItem(kPlainText)->grab().toImage();
  EXPECT_EQ(At(white, white.width() - 2, 1), Rgb(255, 255, 255));
}

TEST_F(NorvUITest, ImagesAreFittedCentredStretchedAndTinted) {
  auto dialog = Show();
  HWND control = dialog->GetItem(kImage);
  // The drawing area is one pixel smaller than the control each way. The control's 54 by 48 dialog
  // units are 81 by 78 pixels, which leaves 80 by 77.
  const int areaW = control->width() - 1;
  const int areaH = control->height() - 1;
  dialog->image.SetImage(LoadImageFile(u"C:\\tall.png"), false);
  // The file is written after this, so the control first has to keep the status of a failed load.
  EXPECT_EQ(dialog->image.LastStatus(), GdiPlus::FileNotFound);
  WritePng("drive_c/tall.png", 20, 200, QColor(255, 0, 0));
  dialog->image.SetImage(LoadImageFile(u"C:\\tall.png"), false);
  EXPECT_EQ(dialog->image.LastStatus(), GdiPlus::Ok);
  QImage fitted = control->grab().toImage();
  int left = -1, right = -1;
  for (int x = 0; x < fitted.width(); ++x) {
    // Looks for clearly red pixels along the middle row; the limits leave out the blended edges.
    if (qRed(fitted.pixel(x, areaH / 2)) > 200 && qGreen(fitted.pixel(x, areaH / 2)) < 60) {
      if (left < 0) left = x;
      right = x;
    }
  }
  // The picture is 20 by 200, so its height sets the scale: 20 * 77 / 200 gives a width of 7.7
  // pixels.
  const double expectedWidth = 20.0 * areaH / 200;
  ASSERT_GE(left, 0);
  EXPECT_NEAR(right - left + 1, expectedWidth, 1.5);
  // The margins on the left and the right may differ by one pixel, when the space left over cannot
  // be halved.
  EXPECT_LE(std::abs(left - (areaW - 1 - right)), 1);
  EXPECT_EQ(qRed(fitted.pixel(areaW / 2, 1)), 255);
  EXPECT_EQ(qRed(fitted.pixel(areaW / 2, areaH - 2)), 255);

  dialog->image.SetImage(LoadImageFile(u"C:\\tall.png"), true);
  QImage stretched = control->grab().toImage();
  EXPECT_EQ(At(stretched, 1, 1), Rgb(255, 0, 0));
  EXPECT_EQ(At(stretched, areaW - 2, areaH - 2), Rgb(255, 0, 0));
  // The last row and column stay outside the drawing area.
  EXPECT_EQ(At(stretched, areaW, areaH), Rgb(255, 255, 255));

  // On a white picture the tint shows unchanged, so the expected pixel is the tint itself.
  WritePng("drive_c/white.png", 8, 8, QColor(255, 255, 255));
  dialog->image.SetImage(LoadImageFile(u"C:\\white.png"), true);
  dialog->image.SetTint(RGB(0, 128, 255));
  const QRgb tinted = control->grab().toImage().pixel(areaW / 2, areaH / 2);
  EXPECT_EQ(qRed(tinted), 0);
  EXPECT_NEAR(qGreen(tinted), 128, 1);
  EXPECT_EQ(qBlue(tinted), 255);
  std::ofstream(root() / "drive_c/broken.png") << "not a picture";
  // A file that exists but holds no picture gives another status than a missing one.
  EXPECT_EQ(ImageStatus(LoadImageFile(u"C:\\broken.png")), GdiPlus::InvalidParameter);
}

TEST_F(NorvUITest, TheDropDownWidensToTheWidestItemAndOnceForTheScrollBar) {
  auto dialog = Show();
  auto* box = dynamic_cast<QComboBox*>(dialog->GetItem(kCombo));
  ASSERT_NE(box, nullptr);
  // Set before the wrapper is attached, which then reports the same number.
  box->setMaxVisibleItems(3);
  Combobox combo;
  combo.Attach(box);
  EXPECT_EQ(combo.GetMinVisible(), 3);
  const QFontMetrics metrics(box->font());
  const std::u16string wide = u"A much wider item than the box itself";
  const int wideWidth = metrics.horizontalAdvance(QString::fromStdU16String(wide));
  ASSERT_GT(wideWidth, box->width());
  combo.AddItem(u"x", 1, true);
  // "x" is narrower than the box, and the list never gets narrower than the box.
  EXPECT_EQ(combo.GetDroppedWidth(), box->width());
  combo.AddItem(wide, 2, false);
  // The text plus 4 pixels on either side.
  EXPECT_EQ(combo.GetDroppedWidth(), wideWidth + 4 * 2);
  combo.AddItem(u"y", 3, false);
  EXPECT_EQ(combo.GetDroppedWidth(), wideWidth + 4 * 2);
  combo.AddItem(u"z", 4, false);
  // The fourth item is the first that no longer fits into three visible rows, so 17 pixels for the
  // scroll bar are added. The fifth must not add them again.
  EXPECT_EQ(combo.GetDroppedWidth(), wideWidth + 4 * 2 + 17);
  combo.AddItem(u"w", 5, false);
  EXPECT_EQ(combo.GetDroppedWidth(), wideWidth + 4 * 2 + 17);
  // Items added without the selection flag leave the selection alone, so the data is still that of
  // "x".
  EXPECT_EQ(combo.GetSelectedData(), 1);
  combo.AddItem(u"v", 6, true);
  EXPECT_EQ(combo.GetSelectedData(), 6);
}

TEST_F(NorvUITest, WindowOperationsGiveTheirResultsInPixels) {
  auto dialog = Show();
  // Dialog units at the base units of "MS Shell Dlg" 8 point: 6 by 13 pixels.
  EXPECT_EQ(dialog->GetClientSize().cx, 360);
  // 200 units * 13 / 8 = 325 pixels in height; the width is 240 * 6 / 4 = 360.
  EXPECT_EQ(dialog->GetClientSize().cy, 325);
  EXPECT_EQ(dialog->text.GetClientSize().cx, 180);
  // 12 * 13 / 8 is 19.5, which is rounded up to 20.
  EXPECT_EQ(dialog->text.GetClientSize().cy, 20);

  const QFontMetrics metrics(*dialog->text.GetFont());
  RECT single = dialog->text.MeasureText();
  EXPECT_EQ(single.right - single.left, metrics.horizontalAdvance(QStringLiteral("Hello")));
  EXPECT_EQ(single.bottom - single.top, metrics.height());
  dialog->wrapped.SetText(u"one two three four five six seven eight nine ten");
  const RECT wrapped = dialog->wrapped.MeasureText();
  EXPECT_LE(wrapped.right - wrapped.left, dialog->wrapped.GetClientSize().cx);
  EXPECT_GE(wrapped.bottom - wrapped.top, 3 * metrics.height());
  // The measured height is a whole number of lines, with nothing added at the top or bottom.
  EXPECT_EQ((wrapped.bottom - wrapped.top) % metrics.height(), 0);

  HWND text = dialog->GetItem(kPlainText);
  const QPoint before = text->pos();
  EXPECT_TRUE(dialog->text.ResizeClient(SIZE{150, 40}, false));
  EXPECT_EQ(dialog->text.GetClientSize().cx, 150);
  EXPECT_EQ(dialog->text.GetClientSize().cy, 40);
  // A new size must not move the control.
  EXPECT_EQ(text->pos(), before);
  dialog->text.MoveBy(5, -3);
  EXPECT_EQ(text->pos(), before + QPoint(5, -3));
  EXPECT_TRUE(dialog->ResizeClient(SIZE{400, 300}, false));
  EXPECT_EQ(dialog->GetClientSize().cx, 400);

  EXPECT_TRUE(dialog->SetRedraw(false));
  EXPECT_FALSE(dialog->GetHwnd()->updatesEnabled());
  EXPECT_TRUE(dialog->SetRedraw(true));
  EXPECT_TRUE(dialog->GetHwnd()->updatesEnabled());

  // The static kind is replaced, never combined.
  dialog->text.SetStyle(SS_RIGHT, true);
  dialog->text.SetStyle(SS_CENTER, true);
  // SS_RIGHT is 2 and SS_CENTER is 1. If the bits were combined, the type would be 3, which is a
  // different kind of static.
  EXPECT_EQ(dialog->text.GetStyle() & SS_TYPEMASK, SS_CENTER);
  EXPECT_EQ(StyleToTextFormat(SS_CENTER | SS_CENTERIMAGE | SS_ENDELLIPSIS),
            DT_CENTER | DT_VCENTER | DT_END_ELLIPSIS);
  EXPECT_EQ(StyleToTextFormat(SS_LEFTNOWORDWRAP | SS_PATHELLIPSIS),
            DT_SINGLELINE | DT_PATH_ELLIPSIS);

  // Without a window every operation does nothing.
  TextBlock loose;
  // A wrapper that was never attached answers with zero or false, so callers need not test for a
  // window first.
  EXPECT_EQ(loose.GetClientSize().cx, 0);
  EXPECT_FALSE(loose.ResizeClient(SIZE{1, 1}, false));
  EXPECT_FALSE(loose.IsEnabled());
  Dialog none;
  EXPECT_FALSE(none.SetRedraw(true));
}

TEST_F(NorvUITest, AControlThatGoesBeforeItsWindowLeavesNoDanglingProcedure) {
  auto dialog = Show();
  HWND window = dialog->GetItem(kPlainText);
  {
    // The window already belongs to the dialog's own wrapper; this one takes its place.
    TextBlock early;
    early.Attach(window);
    // The window's user data holds the address of its wrapper, which would dangle if the
    // destructor left it there.
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&early));
  }
  // The slot is cleared, not given back to the wrapper that was there before.
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
  // Painting and messages go on with the window's own procedure.
  EXPECT_FALSE(window->grab().toImage().isNull());
  const std::u16string text = u"x";
  // The parameter points to a std::u16string here, not to bare characters as in Win32.
  SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(&text));
  EXPECT_EQ(WindowTextOf(dialog.get(), kPlainText), u"x");
}

}  // namespace
