#pragma once
// The native texts of the tray: the menu entries and the quit confirmation, in English or, for
// exactly "pt-BR", in Brazilian Portuguese.
#include <array>
#include <optional>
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

}  // namespace qm::app
