/*
 * Shows each dialog as a modal box on the stack, whose exec() runs a nested event loop, so other
 * events are still handled while the caller waits.
 */
#include "desktop/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace zelvo::desktop {

void QtDialogs::Inform(const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                  QMessageBox::Ok, parent_);
  box.exec();
}

bool QtDialogs::AskQuit() {
  QMessageBox box(QMessageBox::Question, kQuitTitle, kQuitText, QMessageBox::NoButton, parent_);
  QPushButton* quit = box.addButton("Afsluiten", QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton("Annuleren", QMessageBox::RejectRole);
  // Enter picks "Annuleren" unless the focus was moved.
  box.setDefaultButton(cancel);
  // Escape or closing the window counts as clicking this button, so the comparison below gives
  // false.
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == quit;
}

std::vector<std::string> QtDialogs::PickFiles() {
  QFileDialog dlg(parent_, kPickTitle);
  dlg.setFileMode(QFileDialog::ExistingFiles);
  dlg.setDirectory(QDir::homePath());
  // A chosen symbolic link is returned under its own path, not its target's.
  dlg.setOption(QFileDialog::DontResolveSymlinks, true);
  dlg.setOption(QFileDialog::DontUseNativeDialog, !native_);
  std::vector<std::string> out;
  if (dlg.exec() != QDialog::Accepted) return out;
  for (const QString& f : dlg.selectedFiles()) out.push_back(f.toStdString());
  return out;
}

}  // namespace zelvo::desktop
