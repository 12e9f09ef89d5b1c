#pragma once
// The library archive's dialogs over the launcher window: the export dialog and its save dialog,
// the import's open dialog, a progress dialog while the work runs on a task of its own, and the
// information or error dialog at its end.

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <QObject>
#include <QString>

#include "base/channel.hpp"
#include "quillon/archive.hpp"

class QProgressDialog;
class QTimer;
class QWidget;

namespace quillon {

inline constexpr char kExportDialogTitle[] = "Export Library";
inline constexpr char kExportNameLabel[] = "Enter name for your library file:";
inline constexpr char kExportNamePlaceholder[] = "Enter file name";
inline constexpr char kExportExtensionLabel[] = "(Extension .wlib will be added automatically)";
inline constexpr char kExportButton[] = "Export";
inline constexpr char kCancelButton[] = "Cancel";
inline constexpr char kArchiveFilter[] = "*.wlib";

// How often the window asks whether the archive task has finished.
inline constexpr std::chrono::milliseconds kArchivePollInterval{50};

class ArchiveDialogs : public QObject {
 public:
  // The dialogs open over `window`, which owns this.
  explicit ArchiveDialogs(QWidget* window);
  // Waits for a task still running: it holds the libraries' lock and writes their files.
  ~ArchiveDialogs() override;

  // "Export Lib": the name dialog, then the save dialog, then the export.
  void showExportDialog();
  // "Import Lib": the open dialog, then the import.
  void showImportDialog();
  // An import of the file the open dialog gave (none: dismissed).
  void handleFileSelection(const std::optional<QString>& path);

  // True while an export or import runs.
  bool busy() const { return poll_ != nullptr; }

 private:
  void saveDialog(const QString& fileName);
  // Runs `work` on its own task behind a progress dialog; its notice is shown on this thread.
  void run(const QString& title, const QString& text, std::function<Notice()> work);
  void show(const Notice& notice);

  QWidget* window_;
  base::Channel<Notice> done_{1};
  std::jthread task_;
  QProgressDialog* progress_ = nullptr;
  QTimer* poll_ = nullptr;
};

}  // namespace quillon
