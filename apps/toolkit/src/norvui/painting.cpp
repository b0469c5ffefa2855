/*
 * Draws text, measures it and loads pictures for the toolkit, with Qt doing the work behind the
 * platform's call shapes. DrawText turns the format flags into Qt alignment, elision and clipping,
 * and gets its line breaks from WrapLines when the text is not single-line. Font sizes pass
 * through MulDiv and the screen's resolution. LoadImageFile reports failure in the status of the
 * image it returns, and it refuses to load while no GdiPlus::Instance exists.
 */
#include <QFile>
#include <QFontMetrics>
#include <QImageReader>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <atomic>
#include <climits>

#include "norv/os.h"
#include "norvui/norvui.h"
#include "win32/path.h"
#include "windows.h"

namespace NorvUI {

namespace {

// A count and not a flag, so that one Instance going away leaves loading enabled while another
// still lives.
std::atomic<int> gdiPlusOwners{0};

// Each limit is the top of its band: 600 gives DemiBold, 650 gives Bold, and anything over 800
// gives Black.
QFont::Weight QtWeight(int weight) {
  if (weight <= 100) return QFont::Thin;
  if (weight <= 200) return QFont::ExtraLight;
  if (weight <= 300) return QFont::Light;
  if (weight <= 400) return QFont::Normal;
  if (weight <= 500) return QFont::Medium;
  if (weight <= 600) return QFont::DemiBold;
  if (weight <= 700) return QFont::Bold;
  if (weight <= 800) return QFont::ExtraBold;
  return QFont::Black;
}

// Centre wins when both the centre and the right bit are set.
int HorizontalAlignment(UINT format) {
  if (format & DT_CENTER) return Qt::AlignHCenter;
  if (format & DT_RIGHT) return Qt::AlignRight;
  return Qt::AlignLeft;
}

}  // namespace

// Splits at line breaks first, then lets QTextLayout wrap each paragraph. A word wider than the
// line is broken inside, because the wrap mode allows a break anywhere when no word boundary fits.
std::vector<QString> WrapLines(const QFont& font, const QString& text, int width) {
  std::vector<QString> lines;
  const QStringList paragraphs =
      QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")).split(QLatin1Char('\n'));
  for (const QString& paragraph : paragraphs) {
    if (paragraph.isEmpty()) {
      // An empty paragraph keeps its line, so "a\n\nb" gives three lines.
      lines.emplace_back();
      continue;
    }
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // A width of zero or less is raised to one pixel, so that the layout still has a line width
      // to work with.
      line.setLineWidth(std::max(1, width));
      lines.push_back(paragraph.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
  }
  return lines;
}

// The height is negative by the platform's convention for a character height: 9 points at 96 dots
// per inch give -12.
Font::Font(int points, int weight, unsigned styleBits)
    : face_(ChooseFace(weight)), height_(-MulDiv(points, LogPixelsY(), 72)), weight_(weight) {
  font_ = std::make_unique<QFont>(Make(height_, weight, styleBits));
}

Font::~Font() = default;

// The font stays owned by this object, so the handle must not be used after it is gone.
HFONT Font::Get() const { return font_.get(); }

// The face depends on the system version as well as the weight: 300 is Semilight from Windows 8 on
// but plain Segoe UI on Vista and 7.
std::u16string Font::ChooseFace(int weight) {
  if (!NorvOs::IsWindowsVistaOrGreater()) return u"Tahoma";
  if (weight <= 200) return u"Segoe UI Light";
  if (weight <= 300) return NorvOs::IsWindows8OrGreater(0) ? u"Segoe UI Semilight" : u"Segoe UI";
  if (weight < 600) return u"Segoe UI";
  return u"Segoe UI Semibold";
}

QFont Font::Make(int height, int weight, unsigned styleBits) {
  // The machine has none of the platform's faces: the drawing face stands in for all of them.
  QFont font(QStringLiteral("DejaVu Sans"));
  // Only the size of the height counts, not its sign: -12 and 12 both give 12 pixels, and 0 gives
  // 1.
  font.setPixelSize(std::max(1, height < 0 ? -height : height));
  font.setWeight(QtWeight(weight));
  font.setItalic((styleBits & kItalic) != 0);
  font.setUnderline((styleBits & kUnderline) != 0);
  font.setStrikeOut((styleBits & kStrikeOut) != 0);
  font.setStyleHint(QFont::SansSerif);
  font.setHintingPreference(QFont::PreferFullHinting);
  return font;
}

// Reads hexadecimal digits as red, green, blue: "#3366CC" becomes 0x3366CC and then RGB(0x33,
// 0x66, 0xCC). Text under six characters, the "#" included, gives the fixed colour below.
COLORREF ParseColor(const std::u16string& text) {
  if (text.size() < 6) return RGB(203, 86, 195);
  size_t start = text[0] == u'#' ? 1 : 0;
  DWORD value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char16_t c = text[i];
    int digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    } else {
      break;  // the conversion stops at the first character that is no digit
    }
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  return RGB((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

// Only the type bits are exclusive; centring in height and the two ellipsis styles are added on
// top of whichever type was chosen.
UINT StyleToTextFormat(DWORD style) {
  UINT format = DT_LEFT;
  switch (style & SS_TYPEMASK) {
    case SS_CENTER:
      format = DT_CENTER;
      break;
    case SS_RIGHT:
      format = DT_RIGHT;
      break;
    case SS_SIMPLE:
    case SS_LEFTNOWORDWRAP:
      format = DT_SINGLELINE;
      break;
    default:
      break;
  }
  if (style & SS_CENTERIMAGE) format |= DT_VCENTER;
  if (style & SS_ENDELLIPSIS) format |= DT_END_ELLIPSIS;
  if (style & SS_PATHELLIPSIS) format |= DT_PATH_ELLIPSIS;
  return format;
}

void DrawText(HDC dc, const RECT& rect, const std::u16string& text, HFONT font, COLORREF color,
              UINT format) {
  if (text.empty() || dc == nullptr) return;
  format &= ~(DT_TABSTOP | DT_NOCLIP | DT_EXTERNALLEADING | DT_CALCRECT | DT_INTERNAL |
              DT_MODIFYSTRING | DT_PREFIXONLY);
  if (format & DT_SINGLELINE) {
    // No prefix handling: an "&" in the text is drawn as it stands.
    format |= DT_NOPREFIX;
  } else {
    format |= DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL | DT_NOFULLWIDTHCHARBREAK;
  }
  // Font, pen and clip are changed below, so each way out from here has to restore the painter.
  dc->save();
  if (font != nullptr) dc->setFont(*font);
  dc->setPen(ToColor(color));
  dc->setBackgroundMode(Qt::TransparentMode);
  const QFontMetrics metrics(dc->font());
  const QRect area(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  dc->setClipRect(area);
  const QString s = ToQString(text);
  const int align = HorizontalAlignment(format);
  if (format & DT_SINGLELINE) {
    QString shown = s;
    if (format & DT_END_ELLIPSIS) shown = metrics.elidedText(s, Qt::ElideRight, area.width());
    // Both cuts start from the full text, so the path ellipsis replaces the end ellipsis when both
    // flags are set.
    if (format & DT_PATH_ELLIPSIS) shown = metrics.elidedText(s, Qt::ElideMiddle, area.width());
    const int vertical = (format & DT_VCENTER)  ? Qt::AlignVCenter
                         : (format & DT_BOTTOM) ? Qt::AlignBottom
                                                : Qt::AlignTop;
    dc->drawText(area, align | vertical | Qt::TextSingleLine, shown);
    dc->restore();
    return;
  }
  std::vector<QString> lines = WrapLines(dc->font(), s, area.width());
  const int lineHeight = metrics.height();
  const int needed = static_cast<int>(lines.size()) * lineHeight;
  // Text taller than the area counts as the area's height, so centring never moves the first line
  // above the top. Three lines of 15 pixels in a height of 60 start 7 pixels down.
  const int height = std::min(needed, area.height());
  int top = area.top();
  if (format & DT_VCENTER) {
    top = area.top() + (area.height() - height) / 2;
  } else if (format & DT_BOTTOM) {
    top = area.top() + area.height() - height;
  }
  // At least one line counts as fitting, even in an area lower than a line; otherwise the index
  // below would run under zero.
  const size_t fitting = lineHeight > 0 ? static_cast<size_t>(std::max(1, height / lineHeight)) : 1;
  if (lines.size() > fitting && (format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS))) {
    QString last = lines[fitting - 1];
    // The lines that do not fit are joined to the last one that does, so that the elision sees the
    // text it has to cut.
    for (size_t i = fitting; i < lines.size(); ++i) last += QLatin1Char(' ') + lines[i];
    lines.resize(fitting);
    lines.back() = metrics.elidedText(last, Qt::ElideRight, area.width());
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const QRect band(area.left(), top + static_cast<int>(i) * lineHeight, area.width(), lineHeight);
    // QRect's bottom is the last row inside the area, hence the + 1. A line that starts inside but
    // reaches past the end is still drawn, and the clip cuts it.
    if (band.top() >= area.bottom() + 1) break;
    dc->drawText(band, align | Qt::AlignTop | Qt::TextSingleLine, lines[i]);
  }
  dc->restore();
}

// Measures the text as a single line, without wrapping. The font falls back to the painter's, then
// to the application's default.
SIZE MeasureString(HDC dc, HFONT font, const std::u16string& text) {
  const QFont f = font != nullptr ? *font : (dc != nullptr ? dc->font() : QFont());
  const QFontMetrics metrics(f);
  return SIZE{metrics.horizontalAdvance(ToQString(text)), metrics.height()};
}

void DrawFocusRect(HDC dc, const RECT& rect) {
  if (dc == nullptr || rect.right <= rect.left || rect.bottom <= rect.top) return;
  // Every other pixel of the outline, inverted, as the platform's dotted focus rectangle.
  dc->save();
  // Exclusive-or with white inverts a pixel, so drawing the same rectangle a second time removes
  // it.
  dc->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  const QColor white(255, 255, 255);
  for (LONG x = rect.left; x < rect.right; x += 2) {
    dc->fillRect(x, rect.top, 1, 1, white);
    dc->fillRect(x, rect.bottom - 1, 1, 1, white);
  }
  // The sides leave out the top and bottom rows, which are done already: a pixel inverted twice
  // would disappear.
  for (LONG y = rect.top + 2; y < rect.bottom - 1; y += 2) {
    dc->fillRect(rect.left, y, 1, 1, white);
    dc->fillRect(rect.right - 1, y, 1, 1, white);
  }
  dc->restore();
}

namespace GdiPlus {

struct ImageData {
  QImage pixels;
  int status = Ok;
};

Instance::Instance() { gdiPlusOwners.fetch_add(1); }
Instance::~Instance() { gdiPlusOwners.fetch_sub(1); }
bool Instance::Running() { return gdiPlusOwners.load() > 0; }

}  // namespace GdiPlus

// The result is never null; callers must ask ImageStatus before they use the pixels.
GdiPlus::ImagePtr LoadImageFile(const std::u16string& path) {
  auto image = std::make_shared<GdiPlus::ImageData>();
  if (!GdiPlus::Instance::Running()) {
    image->status = GdiPlus::GdiplusNotInitialized;
    return image;
  }
  QString file;
  // A colon in second place marks a drive path such as "C:\\a.png", which must be mapped to the
  // local file system; other paths are used as given.
  if (path.size() >= 2 && path[1] == u':') {
    const auto posix = win32::ToPosixPath(path);
    if (!posix) {
      image->status = GdiPlus::InvalidParameter;
      return image;
    }
    file = QString::fromStdString(posix->string());
  } else {
    file = ToQString(path);
  }
  if (file.isEmpty() || !QFile::exists(file)) {
    image->status = GdiPlus::FileNotFound;
    return image;
  }
  QImageReader reader(file);
  // Outside files: a picture of absurd size is refused rather than allocated.
  const QSize size = reader.size();
  // The limit is 67,108,864 pixels, so 8192 x 8192 still passes. The product is taken in 64 bits
  // so that large sides cannot overflow it. A format that does not tell its size beforehand goes
  // on to the read.
  if (size.isValid() && static_cast<long long>(size.width()) * size.height() > 64LL * 1024 * 1024) {
    image->status = GdiPlus::InvalidParameter;
    return image;
  }
  if (!reader.read(&image->pixels)) {
    // Whatever a failed read left behind is dropped.
    image->pixels = QImage();
    image->status = GdiPlus::InvalidParameter;
  }
  return image;
}

int ImageStatus(const GdiPlus::ImagePtr& image) {
  return image != nullptr ? image->status : GdiPlus::InvalidParameter;
}

// A missing or failed image gives a null QImage, so callers need no separate null test.
QImage ImagePixels(const GdiPlus::ImagePtr& image) {
  return image != nullptr && image->status == GdiPlus::Ok ? image->pixels : QImage();
}

}  // namespace NorvUI
