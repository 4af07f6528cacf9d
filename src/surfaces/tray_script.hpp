#pragma once
// The script the program runs in the tray panel's page each time it shows the panel: the page's
// own hook first (it counts the opening and loads the state again), then, once per page load and
// only under the program's bridge, the size reporter. The reporter measures the body's own height,
// which follows the content both ways (the document's scroll height never shrinks below the
// window's), and reports it at once and at every change. Each showing ends with one more report,
// marked drawn, two animation frames on: the second runs once the first is painted. Header-only:
// the asset generator hands the same text to the browser tests.
#include <string_view>

namespace vexo::surfaces {

inline constexpr std::string_view tray_shown_script_text =
    "window.vexoTrayShown&&window.vexoTrayShown();"
    "if(window.__VEXO_IPC__&&!window.__traySized){window.__traySized=true;"
    "const report=()=>{Promise.resolve(window.__VEXO_IPC__.invoke('tray_size',"
    "{height:document.body.getBoundingClientRect().height})).catch(()=>{});};"
    "report();new ResizeObserver(report).observe(document.body);}"
    "if(window.__VEXO_IPC__)requestAnimationFrame(()=>requestAnimationFrame(()=>{"
    "Promise.resolve(window.__VEXO_IPC__.invoke('tray_size',"
    "{height:document.body.getBoundingClientRect().height,drawn:true})).catch(()=>{});}));";

}  // namespace vexo::surfaces
