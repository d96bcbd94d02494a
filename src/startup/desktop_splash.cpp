// The splash page, embedded so that it shows before anything else is reachable.
#include "startup/desktop_splash.hpp"

namespace zuno::startup {

// Draws a start-up screen from inline CSS, an inline SVG and system fonts, so nothing has to be
// fetched while the service is still starting. The top strip carries the class the injected bridge
// script looks for, and its 48 px right gap leaves room for the close button, which takes 6 + 38 =
// 44 px. A click calls window_close through the bridge; without window.zunoWindow it does nothing,
// and a thrown error or rejected promise is swallowed because the page has nowhere to show it. The
// raw string ends at the first bracket followed by HTML and a quote, so the page text must not
// contain that sequence.
const std::string_view SPLASH_HTML = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Zuno系统</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; align-items: center; justify-content: center;
    background: #f7f9fc; color: #1f2937;
    font-family: "PingFang SC", "Microsoft YaHei", system-ui, sans-serif;
    user-select: none; -webkit-user-select: none; overflow: hidden;
  }
  .drag { position: fixed; top: 0; left: 0; right: 48px; height: 40px; }
  .close {
    position: fixed; top: 4px; right: 6px; width: 38px; height: 32px;
    border: none; padding: 0; background: transparent; border-radius: 6px;
    color: #9aa3ad; font-size: 16px; line-height: 32px; cursor: default;
    font-family: inherit;
  }
  .close:hover { background: #e81123; color: #fff; }
  .center { display: flex; flex-direction: column; align-items: center; }
  .tile {
    width: 72px; height: 72px; border-radius: 18px; background: #2563eb;
    box-shadow: 0 10px 28px rgba(37, 99, 235, 0.28);
    display: flex; align-items: center; justify-content: center;
  }
  h1 { margin: 20px 0 0; font-size: 22px; font-weight: bold; letter-spacing: 2px; }
  .status { margin-top: 10px; font-size: 13px; color: #6b7280; }
  .spinner {
    margin-top: 22px; width: 26px; height: 26px; box-sizing: border-box; border-radius: 50%;
    border: 3px solid #dbe4f5; border-top-color: #2563eb;
    animation: spin 0.9s linear infinite;
  }
  @keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div class="drag zuno-drag-region"></div>
<button class="close" type="button" title="关闭" id="close">✕</button>
<div class="center">
  <div class="tile">
    <svg width="40" height="40" viewBox="0 0 40 40" fill="none" stroke="#fff" stroke-width="2.4"
         stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <circle cx="17.5" cy="17.5" r="9.5"/>
      <line x1="24.5" y1="24.5" x2="31" y2="31"/>
    </svg>
  </div>
  <h1>Zuno系统</h1>
  <div class="status">正在启动本地服务…</div>
  <div class="spinner"></div>
</div>
<script>
  document.getElementById('close').addEventListener('click', function () {
    try {
      var closing = window.zunoWindow && window.zunoWindow.window_close();
      if (closing && closing.catch) closing.catch(function () {});
    } catch (e) {}
  });
</script>
</body>
</html>
)HTML";

}  // namespace zuno::startup
