// The launcher window on Qt's offscreen platform, driven with Qt's test tools; the run task is a
// stand-in that the test controls.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "quillon/application.hpp"
#include "quillon/archive_dialogs.hpp"
#include "quillon/window.hpp"
#include "service/libmu.hpp"
#include "support/logfile.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"

using namespace std::chrono_literals;

// Readable failures for captions and titles.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(log_.error());
    // Stands in for the browser task. If a press ever blocked on the launch signal, the signal
    // still comes after ten seconds: the captions then come out wrong instead of the test hanging.
    browser_ = std::jthread([this](std::stop_token stop) {
      browserGo_.try_acquire_for(10s);
      launched_.send(true, stop);
    });
    window_ = std::make_unique<quillon::LauncherWindow>([this] { ++starts_; }, launched_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void TearDown() override {
    browser_.request_stop();
    browserGo_.release();
    browser_.join();
    window_.reset();
  }

  long count(const std::string& message) {
    auto lines = log_.messages();
    return std::count(lines.begin(), lines.end(), message);
  }

  QString runCaption() const { return window_->runButton()->text(); }
  void press(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

  testsupport::TempDir dir_{"window"};
  testsupport::LogFile log_{dir_ / "log"};
  base::Channel<bool> launched_{0};
  std::atomic<int> starts_{0};
  std::unique_ptr<quillon::LauncherWindow> window_;
  std::binary_semaphore browserGo_{0};
  std::jthread browser_;
};

TEST_F(Window, ShowsTheTitleLabelAndThreeButtonsTopToBottom) {
  EXPECT_EQ(window_->windowTitle(), "QN V1.0.8");
  EXPECT_EQ(window_->size(), QSize(800, 600));

  auto* box = qobject_cast<QVBoxLayout*>(window_->layout());
  ASSERT_NE(box, nullptr);
  ASSERT_GE(box->count(), 4);
  auto* label = qobject_cast<QLabel*>(box->itemAt(0)->widget());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Viz Ezud Quillon");
  EXPECT_TRUE(label->alignment() & Qt::AlignLeft);
  EXPECT_FALSE(label->wordWrap());
  EXPECT_EQ(label->font(), QApplication::font(label));

  const QStringList captions = {"Run", "Import Lib", "Export Lib"};
  int below = label->geometry().bottom();
  for (int i = 0; i < captions.size(); ++i) {
    auto* button = qobject_cast<QPushButton*>(box->itemAt(i + 1)->widget());
    ASSERT_NE(button, nullptr) << i;
    EXPECT_EQ(button->text(), captions[i]);
    EXPECT_GT(button->geometry().top(), below) << captions[i].toStdString();
    below = button->geometry().bottom();
  }
  // The rows keep their natural height at the top of the window.
  EXPECT_LT(below, window_->height() / 2);
}

TEST_F(Window, RunShowsLaunchingStartsOnceAndTurnsToExitWhenTheBrowserStarted) {
  press(window_->runButton());
  // A press on "Exit" would end this very process, with status 0: stop before it.
  ASSERT_EQ(runCaption(), "Launching...");
  EXPECT_EQ(starts_, 1);

  // While the launch signal is awaited the window answers: a second Run only logs, the
  // archive buttons log their lines, and the caption keeps reading "Launching...".
  press(window_->runButton());
  press(window_->importButton());
  press(window_->exportButton());
  QTest::qWait(100);
  EXPECT_EQ(runCaption(), "Launching...");
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(count("Run button clicked"), 2);
  EXPECT_EQ(count("Import button clicked"), 1);
  EXPECT_EQ(count("Export button clicked"), 1);

  browserGo_.release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return runCaption() == "Exit"; }, 5000));
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(count("Run button clicked"), 2);
}

TEST_F(Window, ArchiveButtonsLogTheirClicksAndStartNothing) {
  struct Case {
    QPushButton* button;
    const char* line;
  };
  for (const Case& c : {Case{window_->importButton(), "Import button clicked"},
                        Case{window_->exportButton(), "Export button clicked"}}) {
    press(c.button);
    EXPECT_EQ(count(c.line), 1) << c.line;
  }
  EXPECT_EQ(runCaption(), "Run");
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(count("Run button clicked"), 0);
}

TEST_F(Window, AWindowClosedWhileLaunchingLetsGoOfTheLaunchSignal) {
  press(window_->runButton());
  ASSERT_EQ(runCaption(), "Launching...");
  EXPECT_TRUE(window_->close());
  // Destroying it must not wait for a browser that never starts, nor leave a waiter behind.
  window_.reset();
  EXPECT_FALSE(launched_.try_send(true)) << "nobody should be waiting on the signal any more";
}

// The archive's dialogs over a window in a working folder of its own; the run task does nothing.
class ArchiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.error());
    window_ = std::make_unique<quillon::LauncherWindow>([] {}, launched_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  void TearDown() override { window_.reset(); }

  static void write(const char* name, const std::string& bytes) { ASSERT_FALSE(base::WriteFileAtomic(name, bytes)); }
  void writeLibrary(const std::string& slib) {
    write("waveLib.json", "{\n  \"Size\": 4096,\n  \"CRC\": 0,\n  \"MaxSize\": 213909504,\n  \"WaveSamples\": null\n}");
    write("waveLibData", std::string(4096, '\x5a'));
    write("slib.json", slib);
  }

  // The shown dialogs of a type over the window; the plain QDialog only when T is QDialog.
  template <class T>
  std::vector<T*> shown() const {
    std::vector<T*> found;
    for (T* d : window_->findChildren<T*>()) {
      if (d->isVisible() && (!std::is_same_v<T, QDialog> || d->metaObject() == &QDialog::staticMetaObject)) {
        found.push_back(d);
      }
    }
    return found;
  }
  template <class T>
  T* waitFor() const {
    (void)QTest::qWaitFor([&] { return shown<T>().size() == 1; }, 20000);
    auto all = shown<T>();
    return all.size() == 1 ? all.front() : nullptr;
  }
  static QPushButton* button(QDialog* dialog, const QString& text) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  // The box the work ends with: its title and text; it is dismissed.
  std::pair<QString, QString> outcome() {
    QMessageBox* box = waitFor<QMessageBox>();
    if (!box) return {"<no box>", ""};
    std::pair<QString, QString> got{box->windowTitle(), box->text()};
    box->accept();
    (void)QTest::qWaitFor([&] { return shown<QMessageBox>().empty(); });
    return got;
  }
  void exportAs(const QString& name) {
    QTest::mouseClick(window_->exportButton(), Qt::LeftButton);
    QDialog* dialog = waitFor<QDialog>();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit*>()->setText(name);
    QTest::mouseClick(button(dialog, "Export"), Qt::LeftButton);
  }
  void choose(const std::string& path) {
    QFileDialog* files = waitFor<QFileDialog>();
    ASSERT_NE(files, nullptr);
    files->selectFile(QString::fromStdString(path));
    static_cast<QDialog*>(files)->accept();  // what its Save or Open button does
  }
  bool logged(const std::string& message) const {
    auto lines = dir_.logMessages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  testsupport::WorkDir dir_{"archive-window"};
  base::Channel<bool> launched_{0};
  std::unique_ptr<quillon::LauncherWindow> window_;
};

TEST_F(ArchiveWindow, ExportAsksForANamePresetWithTheTimeAndCancelEndsIt) {
  QTest::mouseClick(window_->exportButton(), Qt::LeftButton);
  EXPECT_TRUE(logged("Export button clicked"));
  QDialog* dialog = waitFor<QDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Export Library");
  EXPECT_EQ(dialog->parentWidget(), window_.get());

  auto* box = qobject_cast<QVBoxLayout*>(dialog->layout());
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->count(), 4);
  auto* ask = qobject_cast<QLabel*>(box->itemAt(0)->widget());
  auto* name = qobject_cast<QLineEdit*>(box->itemAt(1)->widget());
  auto* extension = qobject_cast<QLabel*>(box->itemAt(2)->widget());
  auto* buttons = qobject_cast<QDialogButtonBox*>(box->itemAt(3)->widget());
  ASSERT_TRUE(ask && name && extension && buttons);
  EXPECT_EQ(ask->text(), "Enter name for your library file:");
  EXPECT_EQ(name->placeholderText(), "Enter file name");
  EXPECT_TRUE(QRegularExpression(R"(^exportLib-\d{4}(-\d{2}){5}$)").match(name->text()).hasMatch())
      << name->text().toStdString();
  EXPECT_EQ(extension->text(), "(Extension .wlib will be added automatically)");
  QStringList captions;
  for (QAbstractButton* b : buttons->buttons()) captions << b->text();
  EXPECT_EQ(captions, QStringList({"Export", "Cancel"}));

  QTest::mouseClick(button(dialog, "Cancel"), Qt::LeftButton);
  EXPECT_TRUE(shown<QDialog>().empty());
  EXPECT_TRUE(shown<QFileDialog>().empty());
}

TEST_F(ArchiveWindow, ExportWithAnEmptyNameDoesNothing) {
  writeLibrary("{}");
  exportAs("");
  EXPECT_TRUE(shown<QDialog>().empty());
  EXPECT_TRUE(shown<QFileDialog>().empty());
  EXPECT_FALSE(window_->archiveDialogs()->busy());
  const std::vector<std::string> onlyTheClick = {"Export button clicked"};
  EXPECT_EQ(dir_.logMessages(), onlyTheClick);
}

TEST_F(ArchiveWindow, ExportsThroughTheSaveDialogAndImportsThroughTheOpenDialogOffTheGuiThread) {
  const std::string slib = R"({"name":"NewLib","version":"1.0","kits":null})";
  writeLibrary(slib);
  exportAs("mine");
  QFileDialog* save = waitFor<QFileDialog>();
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->size(), QSize(800, 600));
  EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(save->nameFilters(), QStringList({"*.wlib"}));
  EXPECT_EQ(save->labelText(QFileDialog::Reject), "Cancel");
  ASSERT_FALSE(save->selectedFiles().isEmpty());
  EXPECT_TRUE(save->selectedFiles().front().endsWith("/mine.wlib")) << save->selectedFiles().front().toStdString();

  // While the libraries are in use the export waits for them, and the window goes on drawing.
  const std::string archive = dir_.path() + "/mine.wlib";
  {
    std::lock_guard lock(service::libMu);
    choose(archive);
    QProgressDialog* progress = waitFor<QProgressDialog>();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->windowTitle(), "Export Library");
    EXPECT_TRUE(window_->archiveDialogs()->busy());
    window_->repaint();
  }
  EXPECT_EQ(outcome(),
            std::make_pair(QString("Export Successful"), QString("Successfully exported and signed library files")));
  EXPECT_TRUE(shown<QProgressDialog>().empty());

  write("slib.json", R"({"name":"Other","version":"1.0","kits":null})");
  QTest::mouseClick(window_->importButton(), Qt::LeftButton);
  EXPECT_TRUE(logged("Import button clicked"));
  QFileDialog* open = waitFor<QFileDialog>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->size(), QSize(800, 600));
  EXPECT_EQ(open->acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_EQ(open->nameFilters(), QStringList({"*.wlib"}));
  choose(archive);
  EXPECT_EQ(outcome(), std::make_pair(QString("Import Successful"), QString("Successfully imported mine.wlib")));
  EXPECT_EQ(base::ReadFile("slib.json").value_or(""), slib);
}

TEST_F(ArchiveWindow, FailuresEndInAnErrorDialog) {
  writeLibrary("{}");
  ASSERT_EQ(std::remove("slib.json"), 0);
  exportAs("mine");
  choose(dir_.path() + "/mine.wlib");
  EXPECT_EQ(outcome(), std::make_pair(QString("Error"), QString("open slib.json: No such file or directory")));

  write("bad.wlib", "not a zip");
  QTest::mouseClick(window_->importButton(), Qt::LeftButton);
  choose(dir_.path() + "/bad.wlib");
  auto [title, text] = outcome();
  EXPECT_EQ(title, "Error");
  EXPECT_TRUE(text.startsWith("Failed to import library: invalid zip format: ")) << text.toStdString();
}

// Reads big-endian 32 bits at `at`.
std::uint32_t be32(const QByteArray& b, int at) {
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

TEST(Application, CarriesItsIdentityAndA1024SquareRgbIcon) {
  quillon::SetApplicationIdentity(*qobject_cast<QApplication*>(QCoreApplication::instance()));
  EXPECT_EQ(QGuiApplication::desktopFileName(), "com.tarvo.quillon");
  EXPECT_EQ(QCoreApplication::organizationDomain(), "tarvo.com");
  EXPECT_EQ(QCoreApplication::applicationName(), "quillon.exe");
  EXPECT_EQ(QCoreApplication::applicationVersion(), "0.0.1");
  EXPECT_EQ(qApp->property("buildNumber"), QVariant(1));
  ASSERT_FALSE(QApplication::windowIcon().isNull());
  EXPECT_TRUE(QApplication::windowIcon().availableSizes().contains(QSize(1024, 1024)));

  // The embedded file itself: a PNG whose header says 1024 x 1024, 8-bit RGB without alpha.
  QFile file(quillon::kIconResource);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray png = file.readAll();
  ASSERT_GT(png.size(), 33);
  EXPECT_EQ(png.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.mid(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 1024u);
  EXPECT_EQ(be32(png, 20), 1024u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 2) << "colour type 2 is RGB";

  // A picture, not a flat fill.
  QImage image = QImage::fromData(png, "PNG");
  ASSERT_FALSE(image.isNull());
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 16) {
    for (int x = 0; x < image.width(); x += 16) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 50);
}

// The window as a process: how it ends. The child prints its steps on standard output.
class WindowProcess : public ::testing::TestWithParam<const char*> {
 protected:
  testsupport::TempDir dir_{"window-process"};
};

TEST(WindowProcessExit, ExitEndsTheProcessAtOnceWithStatusZero) {
  const testsupport::TempDir dir("window-exit");
  testsupport::Child child(WINDOW_CHILD_BIN, {"exit"}, dir.path());
  EXPECT_EQ(child.Wait(20000ms), 0) << child.Stderr();
  EXPECT_EQ(child.Stdout(), "caption Exit\npressing Exit\n") << child.Stderr();
}

TEST_P(WindowProcess, ClosingTheWindowEndsTheProcessWithStatusZero) {
  testsupport::Child child(WINDOW_CHILD_BIN, {GetParam()}, dir_.path());
  EXPECT_EQ(child.Wait(20000ms), 0) << child.Stderr();
  const std::string out = child.Stdout();
  EXPECT_NE(out.find("closing\n"), std::string::npos) << out << child.Stderr();
  EXPECT_EQ(out.find("after the loop"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(InEveryState, WindowProcess,
                         ::testing::Values("close-idle", "close-launching", "close-running"), [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace

// Qt's file dialogs list folders and draw icons on threads of Qt's own. Qt is built without
// ThreadSanitizer, so the C library calls Qt makes there look unordered with Qt's own on the GUI
// thread: TSan leaves the calls Qt makes alone (our code's own accesses are still watched). The
// C library's time zone state is guarded by a lock of its own that TSan does not see; the zip
// reader and the dialogs both convert file times.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "race:tzset_internal\n";
}

int main(int argc, char** argv) {
  // Never a real display, whatever the developer's session has.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
