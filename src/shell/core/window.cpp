#include <algorithm>

#include "shell/shell.h"

namespace qm::shell {

Result<void> Window::run_change(const char*, std::function<Result<void>()> change) {
  return change();
}

Result<void> Window::may_query(const char*) const {
  return {};
}

Result<void> Window::guard(const char* op) const {
  if (gone()) return fail(std::string(op) + ": window " + config_.label + " is closed");
  return {};
}

Result<void> Window::change(const char* op, std::function<void()> step) {
  return run_change(op, [this, op, step = std::move(step)]() -> Result<void> {
    if (auto ok = guard(op); !ok) return ok;
    step();
    return {};
  });
}

template <class T, class Step>
Result<T> Window::query(const char* op, Step step) {
  TRY(may_query(op));
  TRY(guard(op));
  return step();
}

Result<void> Window::show() {
  return change("show", [this] { show_impl(); });
}

Result<void> Window::hide() {
  return change("hide", [this] { hide_impl(); });
}

Result<void> Window::set_focus(const std::string& activation_token) {
  return change("set_focus", [this, activation_token] { set_focus_impl(activation_token); });
}

Result<void> Window::close() {
  return change("close", [this] { close_impl(); });
}

Result<void> Window::set_always_on_top(bool on) {
  return change("set_always_on_top", [this, on] { set_always_on_top_impl(on); });
}

Result<void> Window::set_position(PhysicalPosition position) {
  return change("set_position", [this, position] { set_position_impl(position); });
}

Result<void> Window::set_size(PhysicalSize size) {
  return change("set_size", [this, size] {
    // The bounds are the pages' pixels; so is the size the platform step is given.
    const double scale = scale_factor_impl();
    auto bound = [scale](uint32_t physical, const std::optional<double>& lo,
                         const std::optional<double>& hi) {
      double v = static_cast<double>(physical) / scale;
      if (lo) v = std::max(v, *lo);
      if (hi) v = std::min(v, *hi);
      return v;
    };
    double width = bound(size.width, config_.min_width, config_.max_width);
    double height = bound(size.height, config_.min_height, config_.max_height);
    // Never larger than the monitor it is on, whatever the page asks for: a compositor that
    // reports odd sizes to the page would otherwise grow the window past the screen.
    if (const auto monitor = current_monitor_impl(); monitor && scale > 0) {
      if (monitor->size.width > 0) width = std::min(width, monitor->size.width / scale);
      if (monitor->size.height > 0) height = std::min(height, monitor->size.height / scale);
    }
    set_size_impl(width, height);
  });
}

Result<void> Window::start_dragging() {
  return change("start_dragging", [this] { start_dragging_impl(); });
}

Result<bool> Window::is_visible() {
  return query<bool>("is_visible", [this] { return is_visible_impl(); });
}

Result<PhysicalPosition> Window::outer_position() {
  return query<PhysicalPosition>("outer_position", [this] { return outer_position_impl(); });
}

Result<PhysicalSize> Window::outer_size() {
  return query<PhysicalSize>("outer_size", [this] { return outer_size_impl(); });
}

Result<PhysicalSize> Window::inner_size() {
  return query<PhysicalSize>("inner_size", [this] { return inner_size_impl(); });
}

Result<double> Window::scale_factor() {
  return query<double>("scale_factor", [this] { return scale_factor_impl(); });
}

Result<PhysicalPosition> Window::cursor_position() {
  return query<PhysicalPosition>("cursor_position", [this] { return cursor_position_impl(); });
}

Result<std::optional<Monitor>> Window::current_monitor() {
  return query<std::optional<Monitor>>("current_monitor", [this] { return current_monitor_impl(); });
}

Result<std::vector<Monitor>> Window::available_monitors() {
  return query<std::vector<Monitor>>("available_monitors", [this] { return available_monitors_impl(); });
}

void Window::focus_changed(bool focused) {
  if (auto handler = focus_handler_) handler(focused);
}

void Window::system_closed() {
  if (auto handler = system_close_handler_) handler();
}

void Window::resized(PhysicalSize outer) {
  if (auto handler = resize_handler_) handler(outer);
}

}  // namespace qm::shell
