// The report in a real browser: Chromium, headless, opens the fixture page with the installation's
// style sheet (the build's bin/ui) and its screenshot matches the reference image within a
// tolerance, with the sheet's colours on it; and names and paths that are markup (an img tag with
// an onerror handler, quotes, a script element) stay text in the DOM that Chromium dumps: no
// element is made and nothing runs. Skipped where Chromium is not installed (scripts/install-deps
// installs it). scanner/report/tests/remake-reference rewrites the reference image.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include "report_fixture.h"

namespace {

using namespace report_test;
namespace fs = std::filesystem;

constexpr char kChromium[] = "/usr/bin/chromium";

class OdsReportBrowserTest : public ReportFixture<win32::testing::MachineTest> {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "Chromium is not installed";
    ReportFixture::SetUp();
    // The installation is the build's program folder, where the build put the style sheet.
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    registry.WriteString(std::u16string(u"Software\\Norvane\\Halvrin"),
                         std::u16string(u"InstallPath"), win32::ToWindowsPath(REPORT_INSTALL_DIR));
  }

  // Runs Chromium headless on the page with `args`; its standard output. Waits for it to end.
  std::string RunChromium(const fs::path& page, const std::vector<std::string>& args) {
    const fs::path work = root() / "chromium";
    fs::create_directories(work);
    const fs::path out = work / "stdout";
    std::vector<std::string> argv = {"timeout",
                                     "120",
                                     kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--hide-scrollbars",
                                     "--force-device-scale-factor=1",
                                     "--user-data-dir=" + (work / "profile").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(OdsReport::LocalFileUrl(QString::fromStdU16String(win32::ToWindowsPath(page)))
                       .toStdString());
    // Made before the fork: a forked copy of a process with threads must not allocate.
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(fd, 1);
      ::dup2(null, 2);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ReadBytes(out);
  }
};

TEST_F(OdsReportBrowserTest, TheFixturePageLooksLikeTheReference) {
  FixedClockTask task;
  FillFixture(task);
  auto report = MakeReport();
  FixedCleaner cleaner(true);
  const QString path = report->Write(SinglePartScan(task), &cleaner, false);
  ASSERT_FALSE(path.isEmpty());
  const fs::path shot = root() / "shot.png";
  RunChromium(Posix(path), {"--window-size=1000,1800", "--screenshot=" + shot.string()});
  QImage image(QString::fromStdString(shot.string()));
  ASSERT_FALSE(image.isNull());
  image = image.convertToFormat(QImage::Format_RGB32);

  const char* remake = std::getenv("TOLM_REMAKE_REFERENCE");
  if (remake != nullptr && std::string(remake) == "1") {
    ASSERT_TRUE(image.save(QString::fromUtf8(REPORT_REFERENCE_IMAGE)));
  }
  QImage reference(QString::fromUtf8(REPORT_REFERENCE_IMAGE));
  ASSERT_FALSE(reference.isNull());
  reference = reference.convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(image.size(), reference.size());

  // The sheet's colours: the wrapper's top border and the white page on the grey background.
  int border = 0;
  int64_t difference = 0;
  int differing = 0;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    const QRgb* b = reinterpret_cast<const QRgb*>(reference.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (a[x] == qRgb(0x1f, 0x6f, 0xb2)) ++border;
      const int d = std::abs(qRed(a[x]) - qRed(b[x])) + std::abs(qGreen(a[x]) - qGreen(b[x])) +
                    std::abs(qBlue(a[x]) - qBlue(b[x]));
      difference += d;
      if (d > 96) ++differing;
    }
  }
  EXPECT_GT(border, 880 * 5) << "the style sheet's border is not on the page";
  EXPECT_EQ(image.pixel(5, 900), qRgb(0xee, 0xf1, 0xf4)) << "no background colour";
  const int64_t pixels = static_cast<int64_t>(image.width()) * image.height();
  // Font rendering may differ a little from machine to machine; the layout may not.
  EXPECT_LT(differing, pixels / 50) << "pixels that differ: " << differing;
  EXPECT_LT(difference / pixels, 6) << "mean difference: " << difference / pixels;
}

TEST_F(OdsReportBrowserTest, MarkupInNamesAndPathsStaysText) {
  FixedClockTask task;
  task.Span(kStart, kStart);
  const QString sample =
      QStringLiteral("C:\\Samples\\<img src=x onerror=\"document.title='img ran'\">'q\".exe");
  const QString unreadable = QStringLiteral("C:\\Locked\\<img src=y onerror=document.title=1>.db");
  task.AddInfection(MakeInfection(
      Infection::kTypeVirus, QStringLiteral("Fault<script>document.title='script ran'</script>"),
      InfectedObject::kFile, sample, Infection::kActionDelete));
  task.AddError(unreadable);
  task.SetTargets({sample});
  auto report = MakeReport();
  report->exclusions = QStringList{QStringLiteral("\"><script>document.title='x'</script>")};
  const QString path = report->Write(SinglePartScan(task), nullptr, false);
  ASSERT_FALSE(path.isEmpty());
  const std::string dom = RunChromium(Posix(path), {"--dump-dom"});
  ASSERT_NE(dom.find("<title>Scan report</title>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("ran</title>"), std::string::npos) << dom;
  // The texts are there as text.
  EXPECT_NE(dom.find("Fault&lt;script&gt;document.title='script ran'&lt;/script&gt;</a>"),
            std::string::npos)
      << dom;
  EXPECT_NE(
      dom.find("C:\\Samples\\&lt;img src=x onerror=\"document.title='img ran'\"&gt;'q\".exe: "),
      std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<li>C:\\Locked\\&lt;img src=y onerror=document.title=1&gt;.db</li>"),
            std::string::npos)
      << dom;
  // The link's address holds the name percent-encoded.
  EXPECT_NE(dom.find("name=Fault%3Cscript%3Edocument.title%3D%27script%20ran%27%3C%2Fscript%3E\""),
            std::string::npos)
      << dom;
}

}  // namespace
