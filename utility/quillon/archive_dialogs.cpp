#include "quillon/archive_dialogs.hpp"

#include <memory>
#include <utility>

#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "base/log.hpp"
#include "quillon/archive_summary.hpp"

namespace quillon {

namespace {

// The toolkit's own dialog rather than the desktop's, so that it has the size and buttons asked
// for on every platform.
QFileDialog* fileDialog(QWidget* window, QFileDialog::AcceptMode mode, const QString& folder) {
  auto* dialog = new QFileDialog(window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(mode);
  dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog->setNameFilter(kArchiveFilter);
  dialog->setLabelText(QFileDialog::Reject, kCancelButton);
  dialog->setDirectory(folder);
  dialog->resize(800, 600);
  return dialog;
}

// The archive's dialogs do not block the window: its close box must still reach it (a blocked
// window's close is dropped by the toolkit), and the window keeps its archive buttons off meanwhile.
void showBeside(QWidget* dialog) {
  dialog->setWindowModality(Qt::NonModal);
  dialog->show();
  // In front and with the keyboard, as a modal one would be.
  dialog->raise();
  dialog->activateWindow();
}

// A progress dialog that stays up until its task has ended: Cancel, Escape and its close box
// only ask the task to stop (the toolkit's own would hide it while the task goes on).
class TaskProgress final : public QProgressDialog {
 public:
  TaskProgress(const QString& text, bool cancellable, QWidget* parent)
      : QProgressDialog(text, cancellable ? QString(kCancelButton) : QString(), 0, 0, parent),
        cancellable_(cancellable) {
    if (!cancellable) setCancelButton(nullptr);
    // The toolkit joins them by name, so only a disconnection by name parts them.
    disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
    setAutoClose(false);
    setAutoReset(false);
    setMinimumDuration(0);
  }
  void reject() override {
    if (cancellable_) emit canceled();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    reject();
  }

 private:
  const bool cancellable_;
};

QString fileNameOf(const std::string& path) { return QFileInfo(QString::fromStdString(path)).fileName(); }

}  // namespace

QString ExportNameProblem(const QString& name) {
  if (name.contains('/') || name.contains(QChar(0))) return QStringLiteral("A file name cannot contain \"/\".");
  const qsizetype bytes = name.toUtf8().size();
  if (bytes > kExportNameMaxBytes) {
    return QString::fromStdString(
        fmt::format("The name is too long: a file name takes at most {} bytes before .wlib, and this one has {}.",
                    kExportNameMaxBytes, bytes));
  }
  return {};
}

ArchiveDialogs::ArchiveDialogs(QWidget* window) : QObject(window), window_(window) {}

ArchiveDialogs::~ArchiveDialogs() = default;  // the task is joined

QString ArchiveDialogs::startFolder() const {
  if (!lastFolder_.isEmpty() && QDir(lastFolder_).exists()) return lastFolder_;
  // Never the working folder: its build/ and fws/ are the program's, not the user's.
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QDir(documents).exists()) return documents;
  return QDir::homePath();
}

void ArchiveDialogs::remember(const QString& chosen) { lastFolder_ = QFileInfo(chosen).absolutePath(); }

void ArchiveDialogs::track(QDialog* dialog) {
  if (++shown_ == 1 && activeChanged_) activeChanged_(true);
  // Its answer ends it for the user; a dialog closed without one (progress) ends when it goes.
  auto released = std::make_shared<bool>(false);
  auto release = [this, released] {
    if (std::exchange(*released, true)) return;
    if (--shown_ == 0 && activeChanged_) activeChanged_(false);
  };
  connect(dialog, &QDialog::finished, this, release);
  connect(dialog, &QObject::destroyed, this, release);
}

void ArchiveDialogs::showExportDialog() {
  base::logLine("Export button clicked");
  auto* dialog = new QDialog(window_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(kExportDialogTitle);
  dialog->setMinimumWidth(420);  // room for the preset name and a little more
  auto* box = new QVBoxLayout(dialog);
  auto* name = new QLineEdit(dialog);
  name->setPlaceholderText(kExportNamePlaceholder);
  name->setText(QString::fromStdString("exportLib-" + TimeStamp()));
  auto* problem = new QLabel(dialog);
  problem->setWordWrap(true);
  problem->setStyleSheet(QStringLiteral("color: #b00020;"));
  problem->hide();
  box->addWidget(new QLabel(kExportNameLabel, dialog));
  box->addWidget(name);
  box->addWidget(problem);
  box->addWidget(new QLabel(kExportExtensionLabel, dialog));
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* exportButton = buttons->addButton(kExportButton, QDialogButtonBox::AcceptRole);
  buttons->addButton(kCancelButton, QDialogButtonBox::RejectRole);
  box->addWidget(buttons);
  // A name the save dialog could not save says why at once, and cannot be sent.
  auto check = [dialog, name, problem, exportButton] {
    const QString why = ExportNameProblem(name->text());
    if (why == problem->text()) return;
    problem->setText(why);
    problem->setVisible(!why.isEmpty());
    exportButton->setEnabled(why.isEmpty());
    // A wrapped reason needs the height of its lines, which the dialog takes only when asked.
    dialog->layout()->activate();
    dialog->resize(dialog->width(), dialog->heightForWidth(dialog->width()) > 0
                                        ? dialog->heightForWidth(dialog->width())
                                        : dialog->sizeHint().height());
  };
  connect(name, &QLineEdit::textChanged, dialog, check);
  check();
  connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, name] {
    if (ExportNameProblem(name->text()).isEmpty()) dialog->accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  connect(dialog, &QDialog::accepted, this, [this, name] {
    const QString text = name->text();
    if (!text.isEmpty()) saveDialog(text + ".wlib");
  });
  track(dialog);
  showBeside(dialog);
}

void ArchiveDialogs::saveDialog(const QString& fileName) {
  QFileDialog* dialog = fileDialog(window_, QFileDialog::AcceptSave, startFolder());
  dialog->selectFile(fileName);
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
    remember(path);
    run(kExportDialogTitle, "Exporting library...", false,
        [path = path.toStdString()] { return told(exportLibrary(path)); });
  });
  track(dialog);
  showBeside(dialog);
}

void ArchiveDialogs::showImportDialog() {
  base::logLine("Import button clicked");
  QFileDialog* dialog = fileDialog(window_, QFileDialog::AcceptOpen, startFolder());
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
    remember(path);
    handleFileSelection(path);
  });
  track(dialog);
  showBeside(dialog);
}

void ArchiveDialogs::handleFileSelection(const std::optional<QString>& path) {
  if (!path) return;
  // The archive's indexes are read off the GUI thread too: a large one takes a moment.
  run(kImportDialogTitle, "Reading the archive...", true, [this, path = path->toStdString()] {
    auto brings = SummarizeArchive(path);
    auto holds = SummarizeWorkingLibrary();
    if (!brings) {
      // No summary to show: the import itself says what is wrong with the file.
      return told(importLibraryFile(path, &cancel_));
    }
    Outcome ask;
    ask.toConfirm = path;
    ask.question = QStringLiteral("Replace the library in this folder with the one in %1?").arg(fileNameOf(path));
    QString facts = QString::fromStdString("The archive holds " + DescribeLibrary(*brings) + ".");
    if (holds) facts += QString::fromStdString(" The library here holds " + DescribeLibrary(*holds) + ".");
    facts += QStringLiteral(" It is replaced as a whole.");
    ask.facts = facts;
    return ask;
  });
}

void ArchiveDialogs::confirmImport(const Outcome& outcome) {
  auto* box =
      new QMessageBox(QMessageBox::Question, kImportDialogTitle, outcome.question, QMessageBox::NoButton, window_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setInformativeText(outcome.facts);
  QPushButton* import = box->addButton(kImportButton, QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(kCancelButton, QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  connect(box, &QMessageBox::buttonClicked, this, [this, import, path = *outcome.toConfirm](QAbstractButton* b) {
    if (b == import) importConfirmed(path);
  });
  track(box);
  showBeside(box);
}

void ArchiveDialogs::importConfirmed(const std::string& path) {
  run(kImportDialogTitle, "Importing library...", true, [this, path] {
    Outcome outcome = told(importLibraryFile(path, &cancel_));
    if (outcome.notice.title == kImportDoneTitle) {
      if (auto now = SummarizeWorkingLibrary()) {
        outcome.detail = QString::fromStdString("The library now holds " + DescribeLibrary(*now) + ".");
      }
    }
    return outcome;
  });
}

void ArchiveDialogs::run(const QString& title, const QString& text, bool cancellable, std::function<Outcome()> work) {
  // One at a time: both hold the libraries' lock and the second would only wait behind it.
  if (busy()) return;
  cancel_ = false;
  progress_ = new TaskProgress(text, cancellable, window_);
  progress_->setWindowTitle(title);
  if (cancellable) {
    connect(progress_, &QProgressDialog::canceled, this, [this] {
      cancel_ = true;
      progress_->setLabelText(QStringLiteral("Cancelling: the library stays as it was..."));
      for (QPushButton* b : progress_->findChildren<QPushButton*>()) b->setEnabled(false);
    });
  }
  track(progress_);
  showBeside(progress_);

  task_ = std::jthread([this, work = std::move(work)] { done_.send(work()); });
  // The GUI thread takes the outcome itself: the task never touches a widget.
  poll_ = new QTimer(this);
  connect(poll_, &QTimer::timeout, this, [this] {
    auto outcome = done_.try_recv();
    if (!outcome) return;
    task_.join();
    poll_->deleteLater();
    poll_ = nullptr;
    if (end_) {
      end_();
      return;
    }
    // The next dialog is up before this one goes, so the window's buttons stay off between them.
    if (outcome->toConfirm && !cancel_) {
      confirmImport(*outcome);
    } else {
      show(*outcome);
    }
    progress_->hide();  // not close(): that only asks the task to stop
    progress_->deleteLater();
    progress_ = nullptr;
  });
  poll_->start(kArchivePollInterval);
}

void ArchiveDialogs::endAfterTask(std::function<void()> end) {
  if (!busy()) {
    end();
    return;
  }
  end_ = std::move(end);
  cancel_ = true;  // an export has no cancel and goes to its end
  progress_->setLabelText(QStringLiteral("Quillon ends once this is done..."));
  for (QPushButton* b : progress_->findChildren<QPushButton*>()) b->setEnabled(false);
}

void ArchiveDialogs::show(const Outcome& outcome) {
  const Notice& notice = outcome.notice;
  if (notice.kind == Notice::Kind::None) return;
  const auto icon = notice.kind == Notice::Kind::Error ? QMessageBox::Critical : QMessageBox::Information;
  auto* box = new QMessageBox(icon, QString::fromStdString(notice.title), QString::fromStdString(notice.text),
                              QMessageBox::Ok, window_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  if (!outcome.detail.isEmpty()) box->setInformativeText(outcome.detail);
  track(box);
  showBeside(box);
}

}  // namespace quillon
