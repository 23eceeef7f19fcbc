/*
 * Gathers what the web view needs before it is created: the local address of the dashboard, a
 * background that suits the backdrop, and a script that blocks browser shortcuts.
 */
#include "apps/gui/web_view_settings.hpp"

namespace corvanta::apps::gui {

std::string dashboard_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

const std::string& page_guard_script() {
    // Built on the first call and kept, so the returned reference stays valid. Listeners use the
    // capture phase to act before handlers on the page's elements. The wheel listener needs
    // passive: false, since preventDefault has no effect in a passive one; it stops zooming with
    // Ctrl held but leaves plain scrolling. The context menu stays available in text fields.
    static const std::string script = R"JS((function () {
  var ctrlKeys = ['r', 'R', 'u', 'U', 'p', 'P', 's', 'S', 'g', 'G', '+', '-', '=', '_', '0'];
  var ctrlShiftKeys = ['i', 'I', 'j', 'J', 'c', 'C'];
  function cancel(e) {
    e.preventDefault();
    e.stopPropagation();
  }
  window.addEventListener('keydown', function (e) {
    var k = e.key;
    var code = e.keyCode;
    var ctrl = e.ctrlKey || e.metaKey;
    if (k === 'F5' || code === 116 || k === 'F12' || code === 123 ||
        k === 'BrowserRefresh' || k === 'BrowserBack' || k === 'BrowserForward' ||
        (ctrl && ctrlKeys.indexOf(k) !== -1) ||
        (ctrl && e.shiftKey && ctrlShiftKeys.indexOf(k) !== -1) ||
        (e.altKey && (k === 'ArrowLeft' || k === 'ArrowRight'))) {
      cancel(e);
    }
  }, true);
  window.addEventListener('wheel', function (e) {
    if (e.ctrlKey || e.metaKey) e.preventDefault();
  }, { capture: true, passive: false });
  window.addEventListener('contextmenu', function (e) {
    var tag = e.target && e.target.tagName ? String(e.target.tagName).toUpperCase() : '';
    if (tag !== 'INPUT' && tag !== 'TEXTAREA') e.preventDefault();
  }, true);
})();
)JS";
    return script;
}

platform::desktop::WebViewSettings web_view_settings(std::uint16_t port, BackdropKind backdrop) {
    platform::desktop::WebViewSettings settings;
    settings.url = dashboard_url(port);
    settings.transparent = backdrop != BackdropKind::None;
    settings.background = kWebViewTint;
    // Only the alpha is cleared, so the backdrop can show through; with BackdropKind::None the
    // tint keeps its own alpha.
    if (settings.transparent) settings.background.alpha = 0;
    settings.guard_script = page_guard_script();
    settings.browser_arguments = kBrowserArguments;
    return settings;
}

}  // namespace corvanta::apps::gui
