#pragma once
// The script every window runs before its page's own scripts: it keeps the web view from behaving
// like a browser (no reload, find, print, view-source or developer-tools keys, no context menu
// outside text fields) and leaves no global behind.
#include <string_view>

namespace vexo {

inline constexpr std::string_view page_guard_script = R"guard((function () {
  var fields = 'input, textarea, [contenteditable=""], [contenteditable="true"]';
  function inField(e) {
    var t = e.target;
    return !!(t && t.closest && t.closest(fields));
  }
  window.addEventListener('contextmenu', function (e) {
    if (!inField(e)) e.preventDefault();
  }, true);
  window.addEventListener('keydown', function (e) {
    var k = (e.key || '').toLowerCase(), mod = e.ctrlKey || e.metaKey, shift = e.shiftKey;
    if (k === 'f5' || k === 'f12' || k === 'f3' ||
        (mod && !shift && (/^[rpug]$/.test(k) || (k === 'f' && !inField(e)))) ||
        (mod && shift && /^[rijc]$/.test(k))) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, true);
})();)guard";

}  // namespace vexo
