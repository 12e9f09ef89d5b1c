// The launcher window on Qt's offscreen platform, driven with Qt's test tools; the run task is a
// stand-in that the test controls.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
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
#include <QTimer>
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
  // Dismisses the archive dialog a button opened; the archive buttons then work again.
  void dismiss() {
    for (QDialog* d : window_->findChildren<QDialog*>()) {
      if (d->isVisible()) d->reject();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->importButton()->isEnabled(); }, 5000));
  }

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
  dismiss();
  press(window_->exportButton());
  dismiss();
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
    // One archive dialog at a time; the window itself stays free, so that it can be closed.
    EXPECT_FALSE(window_->importButton()->isEnabled()) << c.line;
    EXPECT_FALSE(window_->exportButton()->isEnabled()) << c.line;
    EXPECT_TRUE(window_->runButton()->isEnabled()) << c.line;
    for (QDialog* d : window_->findChildren<QDialog*>()) {
      if (d->isVisible()) {
        EXPECT_EQ(d->windowModality(), Qt::NonModal) << c.line;
      }
    }
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr) << c.line;
    dismiss();
    EXPECT_TRUE(window_->exportButton()->isEnabled()) << c.line;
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
  // The question before an import: its text and facts; answered with `answer`.
  std::pair<QString, QString> confirm(const QString& answer) {
    QMessageBox* box = waitFor<QMessageBox>();
    if (!box) return {"<no box>", ""};
    std::pair<QString, QString> got{box->text(), box->informativeText()};
    EXPECT_EQ(box->windowTitle(), "Import Library");
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr) << "the window must stay closable";
    QPushButton* b = button(box, answer);
    if (!b) return {"<no button " + answer + ">", ""};
    QTest::mouseClick(b, Qt::LeftButton);
    (void)QTest::qWaitFor([&] { return shown<QMessageBox>().empty(); });
    return got;
  }
  // The box the work ends with, as outcome(), with its detail below.
  QString outcomeDetail() {
    QMessageBox* box = waitFor<QMessageBox>();
    return box ? box->informativeText() : "<no box>";
  }
  void importFrom(const std::string& archive) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->importButton()->isEnabled(); }, 5000));
    QTest::mouseClick(window_->importButton(), Qt::LeftButton);
    choose(archive);
  }
  // Two kits and one sample of 4,096 bytes.
  void writeFullLibrary(const char* name) {
    write(
        "waveLib.json",
        R"({"Size": 4096, "CRC": 0, "MaxSize": 213909504, "WaveSamples": [{"FileName": "a.wav", "Offset": 0, "Length": 4096}]})");
    write("waveLibData", std::string(4096, '\x5a'));
    write("slib.json", std::string(R"({"name":")") + name + R"(","version":"1.0","kits":[{},{}]})");
  }
  static std::map<std::string, std::string> libraryFiles() {
    std::map<std::string, std::string> files;
    for (const char* f : {"waveLib.json", "waveLibData", "slib.json"}) files[f] = base::ReadFile(f).value_or("<none>");
    return files;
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
  ASSERT_EQ(box->count(), 5);
  auto* ask = qobject_cast<QLabel*>(box->itemAt(0)->widget());
  auto* name = qobject_cast<QLineEdit*>(box->itemAt(1)->widget());
  auto* problem = qobject_cast<QLabel*>(box->itemAt(2)->widget());
  auto* extension = qobject_cast<QLabel*>(box->itemAt(3)->widget());
  auto* buttons = qobject_cast<QDialogButtonBox*>(box->itemAt(4)->widget());
  ASSERT_TRUE(ask && name && problem && extension && buttons);
  EXPECT_FALSE(problem->isVisible()) << "the preset name is fine";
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
  // It asks first, saying what the archive brings and what it replaces.
  auto [question, facts] = confirm("Import");
  EXPECT_EQ(question, "Replace the library in this folder with the one in mine.wlib?");
  EXPECT_EQ(facts,
            "The archive holds 0 kits and 0 samples (4.1 KB of sample data). The library here holds 0 kits and 0 "
            "samples (4.1 KB of sample data). It is replaced as a whole.");
  EXPECT_EQ(outcomeDetail(), "The library now holds 0 kits and 0 samples (4.1 KB of sample data).");
  EXPECT_EQ(outcome(), std::make_pair(QString("Import Successful"), QString("Successfully imported mine.wlib")));
  EXPECT_EQ(base::ReadFile("slib.json").value_or(""), slib);
}

TEST_F(ArchiveWindow, AnImportSaysWhatItBringsAndACancelAtAnyStepLeavesTheLibraryAsItWas) {
  writeFullLibrary("Carried");
  const std::string archive = dir_.path() + "/full.wlib";
  ASSERT_EQ(quillon::exportLibrary(archive).title, "Export Successful");
  writeLibrary(R"({"name":"Here","version":"1.0","kits":[{},{},{}]})");
  const auto before = libraryFiles();

  // Cancel on the question: nothing is imported.
  importFrom(archive);
  auto [question, facts] = confirm("Cancel");
  EXPECT_EQ(question, "Replace the library in this folder with the one in full.wlib?");
  EXPECT_EQ(facts,
            "The archive holds 2 kits and 1 sample (4.1 KB of sample data). The library here holds 3 kits and 0 "
            "samples (4.1 KB of sample data). It is replaced as a whole.");
  EXPECT_TRUE(shown<QProgressDialog>().empty());
  EXPECT_FALSE(logged("Importing file: full.wlib (" + std::to_string(std::filesystem::file_size(archive)) + " bytes)"));
  EXPECT_EQ(libraryFiles(), before);

  // Cancel on the progress, while the import waits for the libraries.
  {
    std::lock_guard lock(service::libMu);
    importFrom(archive);
    (void)confirm("Import");
    QProgressDialog* progress = waitFor<QProgressDialog>();
    ASSERT_NE(progress, nullptr);
    QPushButton* cancel = button(progress, "Cancel");
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(progress->isVisible()) << "it stays until the import has stopped";
    EXPECT_FALSE(cancel->isEnabled());
  }
  EXPECT_EQ(outcome(), std::make_pair(QString("Import Cancelled"),
                                      QString("The import was cancelled: the library was left as it was.")));
  EXPECT_EQ(libraryFiles(), before);
  EXPECT_TRUE(logged("Import of full.wlib cancelled"));

  // And without a cancel the summary after it says what came in.
  importFrom(archive);
  (void)confirm("Import");
  EXPECT_EQ(outcomeDetail(), "The library now holds 2 kits and 1 sample (4.1 KB of sample data).");
  EXPECT_EQ(outcome(), std::make_pair(QString("Import Successful"), QString("Successfully imported full.wlib")));
  EXPECT_NE(libraryFiles(), before);
}

TEST_F(ArchiveWindow, TheFileDialogsStartInTheDocumentsFolderThenTheLastFolderUsed) {
  // A home of the test's own, with no desktop's folder settings in the way.
  const std::string home = dir_.path() + "/home";
  std::filesystem::create_directories(home + "/Documents");
  std::filesystem::create_directories(dir_.path() + "/config");
  const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", home.c_str());
  qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str());
  writeLibrary("{}");

  QTest::mouseClick(window_->importButton(), Qt::LeftButton);
  QFileDialog* open = waitFor<QFileDialog>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->directory().absolutePath(), QString::fromStdString(home + "/Documents"));
  open->reject();
  (void)QTest::qWaitFor([&] { return window_->exportButton()->isEnabled(); }, 5000);

  // The folder chosen in one dialog is where the next one starts.
  const std::string elsewhere = dir_.path() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  exportAs("kept");
  choose(elsewhere + "/kept.wlib");
  EXPECT_EQ(outcome().first, "Export Successful");
  (void)QTest::qWaitFor([&] { return window_->importButton()->isEnabled(); }, 5000);
  QTest::mouseClick(window_->importButton(), Qt::LeftButton);
  open = waitFor<QFileDialog>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->directory().absolutePath(), QString::fromStdString(elsewhere));
  open->reject();

  qputenv("HOME", oldHome);
  oldConfig.isNull() ? qunsetenv("XDG_CONFIG_HOME") : qputenv("XDG_CONFIG_HOME", oldConfig);
}

TEST(ExportName, IsBoundedSoThatTheSaveDialogCanSaveIt) {
  struct Case {
    QString name;
    QString problem;
  };
  const QString tooLong300 =
      "The name is too long: a file name takes at most 250 bytes before .wlib, and this one has 300.";
  const std::vector<Case> cases = {
      {"exportLib-2026-03-02-15-42-30", ""},
      {QString(250, 'a'), ""},
      {QString(251, 'a'),
       "The name is too long: a file name takes at most 250 bytes before .wlib, and this one has 251."},
      {QString(300, 'a'), tooLong300},
      // Bytes count, not characters: 125 two-byte letters fit, 126 do not.
      {QString(125, QChar(0xE9)), ""},
      {QString(126, QChar(0xE9)),
       "The name is too long: a file name takes at most 250 bytes before .wlib, and this one has 252."},
      {"kits/march", "A file name cannot contain \"/\"."},
  };
  for (const Case& c : cases) EXPECT_EQ(quillon::ExportNameProblem(c.name), c.problem) << c.name.size();
}

TEST_F(ArchiveWindow, ANameTheSaveDialogCouldNotSaveSaysWhyAndCannotBeSent) {
  writeLibrary("{}");
  QTest::mouseClick(window_->exportButton(), Qt::LeftButton);
  QDialog* dialog = waitFor<QDialog>();
  ASSERT_NE(dialog, nullptr);
  auto* name = dialog->findChild<QLineEdit*>();
  auto* box = qobject_cast<QVBoxLayout*>(dialog->layout());
  auto* problem = qobject_cast<QLabel*>(box->itemAt(2)->widget());
  ASSERT_TRUE(name && problem);
  QPushButton* exportButton = button(dialog, "Export");

  name->setText(QString(300, 'n'));
  EXPECT_TRUE(problem->isVisible());
  EXPECT_EQ(problem->text(),
            "The name is too long: a file name takes at most 250 bytes before .wlib, and this one has 300.");
  EXPECT_FALSE(exportButton->isEnabled());
  exportButton->click();  // a disabled button does nothing, and neither does Enter
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(shown<QFileDialog>().empty());

  name->setText("fine");
  EXPECT_FALSE(problem->isVisible());
  EXPECT_TRUE(exportButton->isEnabled());
  QTest::mouseClick(exportButton, Qt::LeftButton);
  QFileDialog* save = waitFor<QFileDialog>();
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->selectedFiles().front().endsWith("/fine.wlib"));
  save->reject();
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

TEST(StartError, ADialogSaysWhyTheStartEnded) {
  const std::string why =
      "Quillon already runs in /home/u/.local/share/quillon (process 42); its page is at "
      "http://127.0.0.1:3000";
  QString title, text;
  QTimer::singleShot(0, [&] {
    (void)QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 10000);
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  quillon::ShowStartErrorDialog(why);  // returns once the dialog is closed
  EXPECT_EQ(title, "Quillon");
  EXPECT_EQ(text, QString::fromStdString(why));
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

TEST(WindowProcessClose, WithAnArchiveDialogOpenEndsTheProcess) {
  const testsupport::TempDir dir("window-close-dialog");
  testsupport::Child child(WINDOW_CHILD_BIN, {"close-dialog"}, dir.path());
  EXPECT_EQ(child.Wait(20000ms), 0) << child.Stderr();
  EXPECT_EQ(child.Stdout(), "closing\n") << child.Stderr();
}

TEST(WindowProcessClose, DuringAnImportCancelsItAndEndsOnceItHasStopped) {
  const testsupport::TempDir from("window-close-from"), into("window-close-into");
  const std::string archive = from / "carried.wlib";
  {
    testsupport::EnterDir in(from.path());
    ASSERT_FALSE(
        base::WriteFileAtomic("waveLib.json", R"({"Size": 8, "CRC": 0, "MaxSize": 213909504, "WaveSamples": null})"));
    ASSERT_FALSE(base::WriteFileAtomic("waveLibData", "carried!"));
    ASSERT_FALSE(base::WriteFileAtomic("slib.json", R"({"name":"Carried","version":"1.0","kits":null})"));
    ASSERT_EQ(quillon::exportLibrary(archive).title, "Export Successful");
  }
  const std::map<std::string, std::string> here = {
      {"waveLib.json", R"({"Size": 4, "CRC": 0, "MaxSize": 213909504, "WaveSamples": null})"},
      {"waveLibData", "here"},
      {"slib.json", R"({"name":"Here","version":"1.0","kits":null})"}};
  for (const auto& [name, bytes] : here) ASSERT_FALSE(base::WriteFileAtomic(into / name, bytes));

  testsupport::Child child(WINDOW_CHILD_BIN, {"close-importing", into.path(), archive}, into.path());
  EXPECT_EQ(child.Wait(20000ms), 0) << child.Stderr();
  // It went on after the close until the import had stopped, and it ended without the outcome's box.
  EXPECT_EQ(child.Stdout(), "closing\nstill running\n") << child.Stderr();
  EXPECT_NE(child.Stderr().find("Import of carried.wlib cancelled"), std::string::npos) << child.Stderr();
  for (const auto& [name, bytes] : here) EXPECT_EQ(base::ReadFile(into / name).value_or("<none>"), bytes) << name;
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
