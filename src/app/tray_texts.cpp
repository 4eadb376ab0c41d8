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

}  // namespace qm::app
