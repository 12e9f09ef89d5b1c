#include "quillon/archive_dialogs.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "base/log.hpp"

namespace quillon {

namespace {

// The toolkit's own dialog rather than the desktop's, so that it has the size and buttons asked
// for on every platform.
QFileDialog* fileDialog(QWidget* window, QFileDialog::AcceptMode mode) {
  auto* dialog = new QFileDialog(window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(mode);
  dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog->setNameFilter(kArchiveFilter);
  dialog->setLabelText(QFileDialog::Reject, kCancelButton);
  dialog->resize(800, 600);
  return dialog;
}

}  // namespace

ArchiveDialogs::ArchiveDialogs(QWidget* window) : QObject(window), window_(window) {}

ArchiveDialogs::~ArchiveDialogs() = default;  // the task is joined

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
  box->addWidget(new QLabel(kExportNameLabel, dialog));
  box->addWidget(name);
  box->addWidget(new QLabel(kExportExtensionLabel, dialog));
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(kExportButton, QDialogButtonBox::AcceptRole);
  buttons->addButton(kCancelButton, QDialogButtonBox::RejectRole);
  box->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  connect(dialog, &QDialog::accepted, this, [this, name] {
    const QString text = name->text();
    if (!text.isEmpty()) saveDialog(text + ".wlib");
  });
  dialog->open();
}

void ArchiveDialogs::saveDialog(const QString& fileName) {
  QFileDialog* dialog = fileDialog(window_, QFileDialog::AcceptSave);
  dialog->selectFile(fileName);
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
    run(kExportDialogTitle, "Exporting library...", [path = path.toStdString()] { return exportLibrary(path); });
  });
  dialog->open();
}

void ArchiveDialogs::showImportDialog() {
  base::logLine("Import button clicked");
  QFileDialog* dialog = fileDialog(window_, QFileDialog::AcceptOpen);
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { handleFileSelection(path); });
  dialog->open();
}

void ArchiveDialogs::handleFileSelection(const std::optional<QString>& path) {
  if (!path) return;
  run("Import Library", "Importing library...", [path = path->toStdString()] { return importLibraryFile(path); });
}

void ArchiveDialogs::run(const QString& title, const QString& text, std::function<Notice()> work) {
  // One at a time: both hold the libraries' lock and the second would only wait behind it.
  if (busy()) return;
  progress_ = new QProgressDialog(text, QString(), 0, 0, window_);
  progress_->setWindowTitle(title);
  progress_->setCancelButton(nullptr);
  progress_->setWindowModality(Qt::WindowModal);
  progress_->setMinimumDuration(0);
  progress_->show();

  task_ = std::jthread([this, work = std::move(work)] { done_.send(work()); });
  // The GUI thread takes the outcome itself: the task never touches a widget.
  poll_ = new QTimer(this);
  connect(poll_, &QTimer::timeout, this, [this] {
    auto notice = done_.try_recv();
    if (!notice) return;
    task_.join();
    poll_->deleteLater();
    poll_ = nullptr;
    progress_->close();
    progress_->deleteLater();
    progress_ = nullptr;
    show(*notice);
  });
  poll_->start(kArchivePollInterval);
}

void ArchiveDialogs::show(const Notice& notice) {
  if (notice.kind == Notice::Kind::None) return;
  const auto icon = notice.kind == Notice::Kind::Error ? QMessageBox::Critical : QMessageBox::Information;
  auto* box = new QMessageBox(icon, QString::fromStdString(notice.title), QString::fromStdString(notice.text),
                              QMessageBox::Ok, window_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace quillon
