#include "shell/fake/fake_shell.h"

#include <fmt/format.h>

#include <cmath>

namespace qm::shell::fake {

using nlohmann::json;
using nlohmann::ordered_json;  // records keep their documented key order

namespace {

std::string window_line(const std::string& label, const std::string& op) {
  return ordered_json{{"window", label}, {"op", op}}.dump();
}

uint32_t logical_to_physical(double v, double scale) {
  if (!std::isfinite(v) || v <= 0) return 0;
  return static_cast<uint32_t>(std::min(std::round(v * scale), 4294967295.0));
}

}  // namespace

// ---- FakeWindow ---------------------------------------------------------------------------

FakeWindow::FakeWindow(std::weak_ptr<FakeApp> app, WindowConfig config)
    : Window(std::move(config)), app_(std::move(app)) {
  const double scale = scale_factor_impl();
  size_ = {logical_to_physical(this->config().width, scale),
           logical_to_physical(this->config().height, scale)};
  if (this->config().x && this->config().y) {
    position_ = {static_cast<int32_t>(std::lround(*this->config().x * scale)),
                 static_cast<int32_t>(std::lround(*this->config().y * scale))};
  }
  always_on_top_ = this->config().always_on_top;
}

Result<void> FakeWindow::run_change(const char* op, std::function<Result<void>()> change) {
  if (auto ok = may_query(op); !ok) return ok;
  return change();
}

Result<void> FakeWindow::may_query(const char*) const {
  if (!fail_text_.empty()) return fail(fail_text_);
  return {};
}

void FakeWindow::record(const std::string& op) const {
  if (auto app = app_.lock()) app->record(window_line(label(), op));
}

void FakeWindow::show_impl() {
  visible_ = true;
  record("show");
}

void FakeWindow::hide_impl() {
  visible_ = false;
  record("hide");
  if (focused_) set_focused(false);
}

void FakeWindow::set_focus_impl(const std::string& activation_token) {
  record(activation_token.empty() ? "focus" : "focus:" + activation_token);
  if (!focused_) {
    if (auto app = app_.lock()) app->window_focused(this);
    set_focused(true);
  }
}

void FakeWindow::blur() {
  if (closed_ || !focused_) return;
  record("blur");
  set_focused(false);
}

void FakeWindow::set_focused(bool focused) {
  focused_ = focused;
  focus_changed(focused);
}

void FakeWindow::close_impl() {
  record("close");
  closed_ = true;
  visible_ = false;
  focused_ = false;
  if (auto app = app_.lock()) app->window_closed(label());
}

void FakeWindow::set_always_on_top_impl(bool on) {
  always_on_top_ = on;
  record(on ? "always_on_top:true" : "always_on_top:false");
}

void FakeWindow::set_position_impl(PhysicalPosition position) {
  position_ = position;
  record(fmt::format("position:{},{}", position.x, position.y));
}

void FakeWindow::set_size_impl(double width, double height) {
  const double scale = scale_factor_impl();
  size_ = {logical_to_physical(width, scale), logical_to_physical(height, scale)};
  record(fmt::format("size:{},{}", size_.width, size_.height));
  resized(size_);
}

double FakeWindow::scale_factor_impl() {
  auto app = app_.lock();
  return app ? app->scale() : 1.0;
}

Result<PhysicalPosition> FakeWindow::cursor_position_impl() {
  auto app = app_.lock();
  if (!app || !app->pointer()) return fail("cursor_position: no pointer");
  return *app->pointer();
}

std::optional<Monitor> FakeWindow::current_monitor_impl() {
  auto app = app_.lock();
  if (!app || app->monitors().empty()) return std::nullopt;
  for (const auto& m : app->monitors()) {
    const bool holds = position_.x >= m.position.x && position_.y >= m.position.y &&
                       position_.x < m.position.x + static_cast<int64_t>(m.size.width) &&
                       position_.y < m.position.y + static_cast<int64_t>(m.size.height);
    if (holds) return m;
  }
  return app->monitors().front();
}

std::vector<Monitor> FakeWindow::available_monitors_impl() {
  auto app = app_.lock();
  return app ? app->monitors() : std::vector<Monitor>{};
}

void FakeWindow::start_dragging_impl() {
  record("start_dragging");
}

void FakeWindow::system_close() {
  if (closed_) return;
  record("system_close");
  visible_ = false;
  focused_ = false;
  system_closed();
}

Result<void> FakeTray::set_menu(Menu menu) {
  config_.menu = std::move(menu);
  return {};
}

Result<void> FakeTray::set_tooltip(std::string text) {
  config_.tooltip = std::move(text);
  return {};
}

// ---- FakeApp ------------------------------------------------------------------------------

FakeApp::FakeApp(Builder builder, AppContext context)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      router_(builder_.plugins, builder_.invoke_handler, context_.config.permissions) {}

std::shared_ptr<FakeApp> FakeApp::create(Builder builder, AppContext context) {
  return std::make_shared<FakeApp>(std::move(builder), std::move(context));
}

void FakeApp::on_record(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeApp::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void FakeApp::clear_records() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void FakeApp::record(std::string json_line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    records_.push_back(json_line);
    hook = hook_;
  }
  if (hook) hook(json_line);
}

Result<void> FakeApp::start() {
  for (const auto& w : context_.config.windows) {
    if (auto r = create_window(w); !r) return fail("Failed to setup app: " + r.error().text());
  }
  for (const auto& p : builder_.plugins) {
    if (p.setup) {
      if (auto r = p.setup(*this); !r) return fail("Failed to setup app: " + r.error().text());
    }
  }
  if (builder_.setup) {
    if (auto r = builder_.setup(*this); !r) return fail("Failed to setup app: " + r.error().text());
  }
  RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
  if (builder_.on_run_event) builder_.on_run_event(*this, ready);
  return {};
}

void FakeApp::invoke(Invocation invocation) {
  router_.dispatch(*this, invocation);
}

void FakeApp::invoke(const std::string& window_label, const std::string& cmd, json args,
                     Resolver::Sink sink) {
  invoke(Invocation{cmd, std::move(args), window_label, true, Resolver(std::move(sink))});
}

bool FakeApp::click_menu(const std::string& tray_id, const std::string& item_id) {
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return false;
  auto handler = it->second->config().on_menu_event;
  if (handler) handler(*this, item_id);
  return true;
}

bool FakeApp::tray_event(const std::string& tray_id, const TrayIconEvent& event) {
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return false;
  auto handler = it->second->config().on_icon_event;
  if (handler) handler(*this, event);
  return true;
}

bool FakeApp::answer_dialog(bool ok) {
  if (dialogs_.empty()) return false;
  auto answer = std::move(dialogs_.front().second);
  dialogs_.pop_front();
  if (answer) answer(ok);
  return true;
}

size_t FakeApp::open_dialogs() const {
  return dialogs_.size();
}

void FakeApp::end_loop() {
  finish(0);
}

void FakeApp::request_exit() {
  handle_exit_request(std::nullopt);
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void FakeApp::handle_exit_request(std::optional<int> code) {
  if (exit_code()) return;
  RunEvent request(RunEvent::Kind::ExitRequested, code);
  if (builder_.on_run_event) builder_.on_run_event(*this, request);
  if (request.exit_prevented()) return;
  finish(code.value_or(0));
}

void FakeApp::finish(int code) {
  if (exit_code()) return;
  RunEvent exit_event(RunEvent::Kind::Exit, code);
  if (builder_.on_run_event) builder_.on_run_event(*this, exit_event);
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  record(json{{"exit", code}}.dump());
  tasks_cv_.notify_all();
}

size_t FakeApp::run_pending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

int FakeApp::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      tasks_cv_.wait(lock, [&] { return !tasks_.empty() || exit_code_; });
      if (exit_code_) return *exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void FakeApp::set_monitor(std::optional<Monitor> monitor) {
  monitors_.clear();
  if (monitor) monitors_.push_back(std::move(*monitor));
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> FakeApp::get_window(const std::string& label) {
  return fake_window(label);
}

Result<std::shared_ptr<Window>> FakeApp::create_window_impl(const WindowConfig& config) {
  auto window = std::make_shared<FakeWindow>(std::static_pointer_cast<FakeApp>(shared_from_this()), config);
  windows_[config.label] = window;
  record(window_line(config.label, "create"));
  if (config.visible) {
    window->visible_ = true;
    if (config.focus) {
      window_focused(window.get());
      window->set_focused(true);
    }
  }
  return window;
}

void FakeApp::window_focused(FakeWindow* window) {
  for (auto& [label, w] : windows_) {
    if (w.get() != window && w->focused_) w->set_focused(false);
  }
}

void FakeApp::window_closed(const std::string& label) {
  windows_.erase(label);
  if (windows_.empty()) request_exit();
}

void FakeApp::emit(const std::string& event, const std::string& json_text) {
  // The payload is already JSON text; splice it in so its key order survives.
  record("{\"event\":" + json(event).dump() + ",\"payload\":" + json_text + "}");
}

void FakeApp::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  tasks_cv_.notify_all();
}

void FakeApp::exit(int code) {
  run_on_main([self = std::static_pointer_cast<FakeApp>(shared_from_this()), code] {
    self->handle_exit_request(code);
  });
}

Result<std::filesystem::path> FakeApp::app_data_dir() const {
  if (data_dir_) return *data_dir_;
  return AppHandle::app_data_dir();
}

Result<std::shared_ptr<TrayIcon>> FakeApp::create_tray_impl(TrayConfig config) {
  // The PNG signature is the one check a display-less backend can make of the image.
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (config.icon_png.size() < 8 || !std::equal(kPng, kPng + 8, config.icon_png.begin())) {
    return fail("tray icon image is not a PNG");
  }
  auto tray = std::make_shared<FakeTray>(std::move(config));
  trays_[tray->id()] = tray;
  return tray;
}

std::shared_ptr<TrayIcon> FakeApp::tray_by_id(const std::string& id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

void FakeApp::message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer) {
  record(ordered_json{{"dialog", {{"title", dialog.title}, {"message", dialog.message}}}}.dump());
  dialogs_.emplace_back(std::move(dialog), std::move(on_answer));
}

void FakeApp::notify(const std::string& title, const std::string& body, NotifyDone done) {
  Result<void> outcome;
  if (notify_fail_.empty())
    record(ordered_json{{"notify", {{"title", title}, {"body", body}}}}.dump());
  else
    outcome = fail(notify_fail_);
  if (done) done(std::move(outcome));
}

Result<void> FakeApp::open_url(const std::string& url) {
  if (!open_fail_.empty()) return fail(open_fail_);
  record(json{{"open", url}}.dump());
  return {};
}

}  // namespace qm::shell::fake
