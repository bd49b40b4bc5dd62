// The host's dialogs behind a small interface, so that tests can answer
// them. Every operation runs on the interface thread and blocks until the
// dialog closes.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace zelvo::desktop {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // An information dialog with an OK button.
  virtual void Inform(const std::string& title, const std::string& text) = 0;
  // The quit question: true for "Afsluiten", false for "Annuleren" or a
  // closed dialog.
  virtual bool AskQuit() = 0;
  // The file chooser: several existing files; empty when cancelled.
  virtual std::vector<std::string> PickFiles() = 0;
};

// The texts of the dialogs.
inline constexpr const char* kHintTitle = "Zelvo blijft op de achtergrond werken";
inline constexpr const char* kHintText =
    "Je uploads gaan door. Je vindt Zelvo in het systeemvak; kies daar \"Afsluiten\" om te stoppen.";
inline constexpr const char* kQuitTitle = "Zelvo afsluiten?";
inline constexpr const char* kQuitText =
    "Er lopen nog uploads. Als je afsluit, gaan ze verder zodra je Zelvo weer opent.";
inline constexpr const char* kPickTitle = "Bestanden kiezen";

// The real dialogs, attached to `parent`. `native` false uses Qt's own
// file dialog (which tests can fill in).
class QtDialogs final : public Dialogs {
 public:
  QtDialogs(QWidget* parent, bool native) : parent_(parent), native_(native) {}
  void Inform(const std::string& title, const std::string& text) override;
  bool AskQuit() override;
  std::vector<std::string> PickFiles() override;

 private:
  QWidget* parent_;
  bool native_;
};

}  // namespace zelvo::desktop
