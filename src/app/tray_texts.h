#pragma once
// The native texts of the tray: the menu entries, the quit confirmation and the tooltip, in English or, for
// exactly "pt-BR", in Brazilian Portuguese.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

// One menu entry; an empty id is a separator.
struct TrayMenuEntry {
  std::string_view id;
  std::string_view text;
};

inline constexpr std::size_t kTrayMenuEntries = 9;

struct QuitDialogTexts {
  std::string_view title;
  std::string_view message;
  std::string_view ok;
  std::string_view cancel;
};

// Byte-wise and case-sensitive: "pt-br", "pt" or "pt-PT" are English.
bool is_portuguese(std::optional<std::string_view> locale);

// The locales the pages offer ("en", "pt-BR"), compared byte-wise: the only ones the agent stores
// or hands to the service.
bool is_known_locale(std::string_view locale);

const std::array<TrayMenuEntry, kTrayMenuEntries>& tray_menu_entries(std::optional<std::string_view> locale);
const QuitDialogTexts& quit_dialog_texts(std::optional<std::string_view> locale);

// The member's state as the panel shows it, for the tray icon's tooltip: signed out, a manual
// status ("away" with its reason, "meeting", "focus"), else online or offline.
struct MemberState {
  bool signed_in = false;
  bool online = true;
  std::optional<std::string_view> manual_status;
  std::optional<std::string_view> away_reason;
};
std::string tray_status_text(const MemberState& state, std::optional<std::string_view> locale);

}  // namespace qm::app
