#include "quillon/window.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "base/log.hpp"
#include "base/process.hpp"
#include "quillon/archive_dialogs.hpp"

namespace quillon {

LauncherWindow::LauncherWindow(StartRun startRun, base::Channel<bool>& launched)
    : startRun_(std::move(startRun)), launched_(launched) {
  setWindowTitle(kWindowTitle);
  resize(800, 600);

  auto* box = new QVBoxLayout(this);
  title_ = new QLabel(kTitleLabel, this);
  title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  title_->setWordWrap(false);
  run_ = new QPushButton(kRunCaption, this);
  import_ = new QPushButton(kImportCaption, this);
  export_ = new QPushButton(kExportCaption, this);
  box->addWidget(title_);
  box->addWidget(run_);
  box->addWidget(import_);
  box->addWidget(export_);
  // The box keeps its rows at their natural height at the top; the window's spare room stays below.
  box->addStretch();

  connect(run_, &QPushButton::clicked, this, [this] { runClicked(); });
  // The archive works with or without a running service.
  archive_ = new ArchiveDialogs(this);
  connect(import_, &QPushButton::clicked, archive_, [this] { archive_->showImportDialog(); });
  connect(export_, &QPushButton::clicked, archive_, [this] { archive_->showExportDialog(); });
  // The archive's dialogs leave the window free (so that it can be closed): one at a time.
  archive_->onActiveChanged([this](bool active) {
    import_->setEnabled(!active);
    export_->setEnabled(!active);
  });
}

LauncherWindow::~LauncherWindow() = default;

namespace {

// exit() rather than quit(): the loop must end whatever dialog is still up. Only a running loop
// is told: told before it runs, the toolkit would end every later loop at once.
void endTheLoop() {
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

}  // namespace

void LauncherWindow::closeEvent(QCloseEvent* event) {
  if (archive_->busy()) {
    event->ignore();
    archive_->endAfterTask(endTheLoop);
    return;
  }
  event->accept();
  endTheLoop();
}

void LauncherWindow::runClicked() {
  base::logLine("Run button clicked");
  const QString caption = run_->text();
  if (caption == kRunCaption) {
    run_->setText(kLaunchingCaption);
    startRun_();
    // The GUI thread itself takes the launch signal when it comes: no thread of ours touches a
    // widget, and a closed window simply stops asking.
    launchPoll_ = new QTimer(this);
    connect(launchPoll_, &QTimer::timeout, this, [this] {
      auto started = launched_.try_recv();
      if (!started) return;
      launchPoll_->stop();
      if (*started) run_->setText(kExitCaption);
    });
    launchPoll_->start(kLaunchPollInterval);
  } else if (caption == kExitCaption) {
    base::ExitProcess(0);
  }
  // "Launching...": the run is on its way; a press changes nothing.
}

}  // namespace quillon
