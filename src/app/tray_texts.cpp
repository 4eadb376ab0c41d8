#include "app/tray_texts.h"

namespace qm::app {
namespace {

constexpr std::array<TrayMenuEntry, kTrayMenuEntries> kEnglishMenu{{
    {"toggle_tray", "Show / hide tray"},
    {"toggle_widget", "Toggle floating widget"},
    {"open_dashboard", "Open dashboard\u2026"},
    {"", ""},
    {"check_updates", "Check for updates\u2026"},
    {"", ""},
    {"sign_out", "Sign out"},
    {"", ""},
    {"quit", "Quit Quillmarsh"},
}};

constexpr std::array<TrayMenuEntry, kTrayMenuEntries> kPortugueseMenu{{
    {"toggle_tray", "Mostrar / ocultar bandeja"},
    {"toggle_widget", "Alternar widget flutuante"},
    {"open_dashboard", "Abrir painel\u2026"},
    {"", ""},
    {"check_updates", "Verificar atualiza\u00e7\u00f5es\u2026"},
    {"", ""},
    {"sign_out", "Sair"},
    {"", ""},
    {"quit", "Encerrar o Quillmarsh"},
}};

constexpr QuitDialogTexts kEnglishQuit{
    "Task in progress",
    "You\u2019re currently tracking time on a task. Quitting Quillmarsh will stop tracking it. Quit anyway?",
    "Quit anyway",
    "Keep working",
};

constexpr QuitDialogTexts kPortugueseQuit{
    "Tarefa em andamento",
    "Voc\u00ea est\u00e1 cronometrando uma tarefa agora. Encerrar o Quillmarsh vai parar o registro do "
    "tempo. "
    "Deseja encerrar mesmo assim?",
    "Encerrar mesmo assim",
    "Continuar trabalhando",
};

struct StatusTexts {
  std::string_view signed_out, online, offline, away, away_prefix, meeting, focus;
};
// The words of the pages' own status labels.
constexpr StatusTexts kEnglishStatus{"Signed out",  "Online",       "Offline", "Away",
                                     "Away \u00b7", "In a meeting", "Focusing"};
constexpr StatusTexts kPortugueseStatus{
    "Sess\u00e3o encerrada", "Online", "Offline", "Ausente", "Ausente \u00b7",
    "Em uma reuni\u00e3o",   "Em foco"};

}  // namespace

bool is_portuguese(std::optional<std::string_view> locale) {
  return locale && *locale == "pt-BR";
}

bool is_known_locale(std::string_view locale) {
  return locale == "en" || locale == "pt-BR";
}

const std::array<TrayMenuEntry, kTrayMenuEntries>& tray_menu_entries(std::optional<std::string_view> locale) {
  return is_portuguese(locale) ? kPortugueseMenu : kEnglishMenu;
}

const QuitDialogTexts& quit_dialog_texts(std::optional<std::string_view> locale) {
  return is_portuguese(locale) ? kPortugueseQuit : kEnglishQuit;
}

std::string tray_status_text(const MemberState& state, std::optional<std::string_view> locale) {
  const auto& t = is_portuguese(locale) ? kPortugueseStatus : kEnglishStatus;
  if (!state.signed_in) return std::string(t.signed_out);
  if (state.manual_status == "away") {
    if (state.away_reason && !state.away_reason->empty())
      return std::string(t.away_prefix) + " " + std::string(*state.away_reason);
    return std::string(t.away);
  }
  if (state.manual_status == "meeting") return std::string(t.meeting);
  if (state.manual_status == "focus") return std::string(t.focus);
  return std::string(state.online ? t.online : t.offline);
}

}  // namespace qm::app
