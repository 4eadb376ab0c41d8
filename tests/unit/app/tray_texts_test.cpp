#include "app/tray_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::app {
namespace {

std::vector<std::string> render(std::optional<std::string_view> locale) {
  std::vector<std::string> out;
  for (const auto& e : tray_menu_entries(locale))
    out.push_back(e.id.empty() ? "---" : std::string(e.id) + "=" + std::string(e.text));
  return out;
}

TEST(TrayTexts, EnglishMenu) {
  const std::vector<std::string> expected = {"toggle_tray=Show / hide tray",
                                             "toggle_widget=Toggle floating widget",
                                             "open_dashboard=Open dashboard\u2026",
                                             "---",
                                             "check_updates=Check for updates\u2026",
                                             "---",
                                             "sign_out=Sign out",
                                             "---",
                                             "quit=Quit Quillmarsh"};
  EXPECT_EQ(render(std::nullopt), expected);
}

TEST(TrayTexts, PortugueseMenu) {
  const std::vector<std::string> expected = {"toggle_tray=Mostrar / ocultar bandeja",
                                             "toggle_widget=Alternar widget flutuante",
                                             "open_dashboard=Abrir painel\u2026",
                                             "---",
                                             "check_updates=Verificar atualiza\u00e7\u00f5es\u2026",
                                             "---",
                                             "sign_out=Sair",
                                             "---",
                                             "quit=Encerrar o Quillmarsh"};
  EXPECT_EQ(render("pt-BR"), expected);
}

TEST(TrayTexts, OnlyExactPtBrIsPortuguese) {
  for (const char* locale : {"pt-br", "pt", "pt-PT", "en", "", "pt-BR ", "PT-BR"}) {
    EXPECT_EQ(render(locale), render(std::nullopt)) << locale;
    EXPECT_EQ(quit_dialog_texts(locale).title, "Task in progress") << locale;
  }
}

TEST(TrayTexts, QuitDialog) {
  const auto& en = quit_dialog_texts(std::nullopt);
  EXPECT_EQ(en.title, "Task in progress");
  EXPECT_EQ(en.message,
            "You\u2019re currently tracking time on a task. Quitting Quillmarsh will stop tracking it. Quit "
            "anyway?");
  EXPECT_EQ(en.ok, "Quit anyway");
  EXPECT_EQ(en.cancel, "Keep working");
  const auto& pt = quit_dialog_texts("pt-BR");
  EXPECT_EQ(pt.title, "Tarefa em andamento");
  EXPECT_EQ(
      pt.message,
      "Voc\u00ea est\u00e1 cronometrando uma tarefa agora. Encerrar o Quillmarsh vai parar o registro do "
      "tempo. Deseja encerrar mesmo assim?");
  EXPECT_EQ(pt.ok, "Encerrar mesmo assim");
  EXPECT_EQ(pt.cancel, "Continuar trabalhando");
}

// The tooltip says what the panel shows: the manual status before the online switch.
TEST(TrayTexts, StatusText) {
  const struct {
    const char* name;
    MemberState state;
    std::optional<std::string_view> locale;
    std::string expected;
  } cases[] = {
      {"signed out", {false, true, "away", "lunch"}, std::nullopt, "Signed out"},
      {"online", {true, true, std::nullopt, std::nullopt}, std::nullopt, "Online"},
      {"offline", {true, false, std::nullopt, std::nullopt}, std::nullopt, "Offline"},
      {"away with a reason", {true, true, "away", "Lunch"}, std::nullopt, "Away \u00b7 Lunch"},
      {"away without one", {true, true, "away", std::nullopt}, std::nullopt, "Away"},
      {"in a meeting while offline", {true, false, "meeting", std::nullopt}, std::nullopt, "In a meeting"},
      {"focusing", {true, true, "focus", std::nullopt}, std::nullopt, "Focusing"},
      {"an unknown status", {true, true, "gone", std::nullopt}, std::nullopt, "Online"},
      {"Portuguese", {true, true, "away", "Almo\u00e7o"}, "pt-BR", "Ausente \u00b7 Almo\u00e7o"},
      {"Portuguese, signed out", {false, true, std::nullopt, std::nullopt}, "pt-BR", "Sess\u00e3o encerrada"},
      {"lower-case pt-br is English", {true, true, "focus", std::nullopt}, "pt-br", "Focusing"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_status_text(c.state, c.locale), c.expected) << c.name;
}

}  // namespace
}  // namespace qm::app
