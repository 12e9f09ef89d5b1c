// Shows each dialog of the library archive over the launcher window on the display it is given
// (scripts/screenshot-archive runs it under Xvfb) and saves what the display shows of it: the
// export name dialog (and a name too long), the save dialog, the progress dialog, the export's
// outcome, the open dialog, the import's question, its progress with Cancel, its outcome, a
// cancelled import and an import's error. It works in a scratch working folder with
// a small library of its own; the run task is a stand-in, so no service starts.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "base/file.hpp"
#include "quillon/application.hpp"
#include "quillon/archive_dialogs.hpp"
#include "quillon/window.hpp"
#include "service/libmu.hpp"

namespace {

std::string out;

bool shoot(QWidget* widget, const std::string& name) {
  if (!widget) {
    std::fprintf(stderr, "no dialog for %s\n", name.c_str());
    return false;
  }
  QTest::qWait(300);  // let the server draw what the window sent
  QPixmap shot = widget->screen()->grabWindow(widget->winId());
  const std::string path = out + "/" + name + ".png";
  if (shot.isNull() || !shot.save(QString::fromStdString(path), "PNG")) {
    std::fprintf(stderr, "cannot save %s\n", path.c_str());
    return false;
  }
  std::printf("%s (%dx%d) %s\n", path.c_str(), shot.width(), shot.height(), widget->windowTitle().toUtf8().constData());
  return true;
}

template <class T>
T* shown(QWidget* window) {
  T* found = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        for (T* d : window->findChildren<T*>()) {
          if (d->isVisible() && (!std::is_same_v<T, QDialog> || d->metaObject() == &QDialog::staticMetaObject))
            found = d;
        }
        return found != nullptr;
      },
      20000);
  return found;
}

void choose(QWidget* window, const std::string& path) {
  // Typed into its name field and confirmed with Enter, as a user does.
  QFileDialog* files = shown<QFileDialog>(window);
  QLineEdit* name = files ? files->findChild<QLineEdit*>("fileNameEdit") : nullptr;
  if (!name || !QTest::qWaitForWindowExposed(files)) return;
  QTest::qWait(300);  // the dialog fills its name field once it has listed the folder
  name->clear();
  QTest::keyClicks(name, QString::fromStdString(path));
  QTest::keyClick(name, Qt::Key_Return);
}

// Shoots the outcome box and dismisses it.
bool outcome(QWidget* window, const std::string& name) {
  QMessageBox* box = shown<QMessageBox>(window);
  if (!shoot(box, name)) return false;
  box->accept();
  return QTest::qWaitFor([&] { return !box || !box->isVisible(); });
}

// Shoots the question before an import (unless `name` is empty) and answers it.
bool answer(QWidget* window, const std::string& name, const QString& button) {
  QMessageBox* box = shown<QMessageBox>(window);
  if (!box || (!name.empty() && !shoot(box, name))) return false;
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == button) QTest::mouseClick(b, Qt::LeftButton);
  }
  return QTest::qWaitFor([&] { return !box || !box->isVisible(); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  out = std::filesystem::absolute(argv[1]).string();
  char scratch[] = "/tmp/quillon-archive-shots-XXXXXX";
  if (!::mkdtemp(scratch)) return 1;
  std::filesystem::current_path(scratch);
  (void)base::WriteFileAtomic(
      "waveLib.json",
      R"({"Size": 96000, "CRC": 0, "MaxSize": 213909504, "WaveSamples": [{"FileName": "kick.wav", "Offset": 0, "Length": 48000}, {"FileName": "snare.wav", "Offset": 48000, "Length": 48000}]})");
  (void)base::WriteFileAtomic("waveLibData", std::string(96000, '\0'));
  (void)base::WriteFileAtomic("slib.json", R"({"name":"NewLib","version":"1.0","kits":[{},{},{}]})");
  (void)base::WriteFileAtomic("broken.wlib", "not a zip archive");

  QApplication app(argc, argv);
  quillon::SetApplicationIdentity(app);
  base::Channel<bool> launched(0);
  quillon::LauncherWindow window([] {}, launched);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

  bool ok = true;
  QTest::mouseClick(window.exportButton(), Qt::LeftButton);
  QDialog* name = shown<QDialog>(&window);
  ok = ok && shoot(name, "archive-export-name");
  if (name) name->findChild<QLineEdit*>()->setText(QString(300, 'x'));
  ok = ok && shoot(name, "archive-export-name-too-long");
  if (name) name->findChild<QLineEdit*>()->setText("mine");
  for (QPushButton* b : name ? name->findChildren<QPushButton*>() : QList<QPushButton*>()) {
    if (b->text() == "Export") QTest::mouseClick(b, Qt::LeftButton);
  }
  ok = ok && shoot(shown<QFileDialog>(&window), "archive-export-save");
  {
    // The libraries held elsewhere keep the export waiting behind its progress dialog.
    std::lock_guard lock(service::libMu);
    choose(&window, std::string(scratch) + "/mine.wlib");
    ok = ok && shoot(shown<QProgressDialog>(&window), "archive-export-progress");
  }
  ok = ok && outcome(&window, "archive-export-done");

  QTest::qWaitFor([&] { return window.importButton()->isEnabled(); });
  QTest::mouseClick(window.importButton(), Qt::LeftButton);
  ok = ok && shoot(shown<QFileDialog>(&window), "archive-import-open");
  choose(&window, std::string(scratch) + "/mine.wlib");
  {
    std::lock_guard lock(service::libMu);
    // The window beside the question: free to be closed, its archive buttons off meanwhile.
    (void)shown<QMessageBox>(&window);
    ok = ok && shoot(&window, "archive-window-while-asking");
    ok = ok && answer(&window, "archive-import-confirm", "Import");
    ok = ok && shoot(shown<QProgressDialog>(&window), "archive-import-progress");
  }
  ok = ok && outcome(&window, "archive-import-done");

  QTest::qWaitFor([&] { return window.importButton()->isEnabled(); });
  QTest::mouseClick(window.importButton(), Qt::LeftButton);
  choose(&window, std::string(scratch) + "/mine.wlib");
  {
    std::lock_guard lock(service::libMu);
    ok = ok && answer(&window, "", "Import");
    QProgressDialog* progress = shown<QProgressDialog>(&window);
    for (QPushButton* b : progress ? progress->findChildren<QPushButton*>() : QList<QPushButton*>()) {
      if (b->text() == "Cancel") QTest::mouseClick(b, Qt::LeftButton);
    }
    ok = ok && shoot(progress, "archive-import-cancelling");
  }
  ok = ok && outcome(&window, "archive-import-cancelled");
  QTest::qWaitFor([&] { return window.importButton()->isEnabled(); });

  QTest::mouseClick(window.importButton(), Qt::LeftButton);
  choose(&window, std::string(scratch) + "/broken.wlib");
  ok = ok && outcome(&window, "archive-import-error");

  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(scratch, ec);
  return ok ? 0 : 1;
}
