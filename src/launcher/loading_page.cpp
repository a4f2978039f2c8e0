#include "launcher/loading_page.h"

#include "text/json.h"

namespace scriv::launcher {

const char* const LOADING_HTML = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>砚澜降AI · 本地端</title>
<style>
  html, body { margin: 0; height: 100%; overflow: hidden; }
  body {
    display: flex; flex-direction: column; align-items: center; justify-content: center;
    font-family: "微软雅黑", sans-serif;
    background: radial-gradient(ellipse at 50% 35%, #fbf9f2 0%, #f1ece1 55%, #e7e0cf 100%);
    user-select: none;
  }
  .glow {
    position: fixed; left: 50%; top: 50%; width: 600px; height: 600px; margin: -300px 0 0 -300px;
    border-radius: 50%; pointer-events: none; z-index: 0;
    background: radial-gradient(circle, rgba(224,69,58,.07) 0%, rgba(224,69,58,0) 65%);
    animation: pulse 3.4s ease-in-out infinite;
  }
  @keyframes pulse {
    0%, 100% { opacity: .5; transform: scale(1); }
    50% { opacity: 1; transform: scale(1.08); }
  }
  #cv { position: relative; z-index: 1; width: 960px; height: 400px; margin-top: 3vh; }
  .sub { position: relative; z-index: 1; margin-top: 6px; color: #6f6758; font-size: 13px; letter-spacing: 3px; }
  .progress {
    position: relative; z-index: 1; width: 400px; height: 9px; margin-top: 22px; border-radius: 9px; overflow: hidden;
    background: rgba(120,100,70,.18); box-shadow: inset 0 1px 2px rgba(0,0,0,.12);
  }
  .progress-fill {
    position: relative; width: 0%; height: 100%; border-radius: 9px; overflow: hidden;
    background: linear-gradient(90deg, #e0453a, #f0705f, #e0453a);
    box-shadow: 0 0 8px rgba(224,69,58,.55); transition: width .3s ease;
  }
  .progress-fill::after {
    content: ""; position: absolute; top: 0; left: -40%; width: 40%; height: 100%;
    background: linear-gradient(90deg, rgba(255,255,255,0), rgba(255,255,255,.6), rgba(255,255,255,0));
    animation: sheen 2.2s linear infinite;
  }
  @keyframes sheen { from { left: -40%; } to { left: 100%; } }
  #status {
    position: relative; z-index: 1; margin-top: 14px; min-height: 20px; color: #e0453a; opacity: .85;
    font-size: 13px; letter-spacing: 1px;
  }
  /* A waiting state's mark, drawn: the hourglass character needs an emoji
     font that many desktops lack. */
  .waiting::before {
    content: ""; display: inline-block; width: 10px; height: 10px; margin-right: 7px; vertical-align: -1px;
    border: 2px solid currentColor; border-right-color: transparent; border-radius: 50%;
    animation: turn 1s linear infinite;
  }
  @keyframes turn { to { transform: rotate(360deg); } }
  #ready { display: none; position: relative; z-index: 1; flex-direction: column; align-items: center; margin-top: 3vh; }
  #ready svg { width: 74px; height: 74px; }
  #ready circle { fill: none; stroke: #e0453a; stroke-width: 3.5; stroke-dasharray: 164; stroke-dashoffset: 164;
    animation: draw .7s ease forwards; }
  #ready polyline { fill: none; stroke: #e0453a; stroke-width: 4.5; stroke-linecap: round; stroke-linejoin: round;
    stroke-dasharray: 40; stroke-dashoffset: 40; animation: draw .5s ease .55s forwards; }
  @keyframes draw { to { stroke-dashoffset: 0; } }
  #ready .ready-text { margin-top: 14px; color: #b9332a; font-size: 15px; font-weight: 600; letter-spacing: 3px; }
  #ready .ready-note { margin-top: 8px; min-height: 18px; color: #6f6758; font-size: 13px; letter-spacing: 1px; }
  #closeX {
    position: fixed; top: 10px; right: 10px; z-index: 2; width: 38px; height: 32px; border: 0; border-radius: 6px;
    background: transparent; color: #4a4338; font-size: 18px; line-height: 32px; cursor: pointer;
  }
  #closeX:hover { background: #e0453a; color: #fff; }
  #closeBtn {
    display: none; position: relative; z-index: 1; margin-top: 16px; height: 34px; padding: 0 22px; border-radius: 8px;
    border: 1px solid #e0453a; background: #fff; color: #b9332a; font: inherit; font-size: 14px; letter-spacing: 2px;
    cursor: pointer;
  }
  #closeBtn:hover { background: rgba(224,69,58,.08); }
</style>
</head>
<body>
<div class="glow"></div>
<canvas id="cv" width="960" height="400"></canvas>
<div class="sub">· 本地智能改写引擎 ·</div>
<div class="progress"><div class="progress-fill"></div></div>
<div id="status">正在准备引擎...</div>
<button id="closeBtn" type="button">关闭窗口</button>
<button id="closeX" type="button" title="关闭" aria-label="关闭">×</button>
<div id="ready">
  <svg viewBox="0 0 64 64"><circle cx="32" cy="32" r="26"></circle><polyline points="20,34 28,42 44,24"></polyline></svg>
  <div class="ready-text" id="readyText">服务就绪</div>
  <div class="ready-note" id="readyNote"></div>
</div>
<script>
(function () {
  // The window has no frame: the page closes it (the launcher's window
  // functions; a page without them, in a browser, has nothing to close).
  // After a failure Escape closes it too (the window shell takes that key).
  function closeWindow() { if (window.launcher) window.launcher.close(); }
  document.getElementById('closeX').onclick = closeWindow;
  document.getElementById('closeBtn').onclick = closeWindow;
  // Two frames after the script: the page is painted, and the window's own
  // stand-in can give way to it.
  requestAnimationFrame(function () {
    requestAnimationFrame(function () { if (window.launcher && window.launcher.shown) window.launcher.shown(); });
  });
  var fill = document.querySelector('.progress-fill');
  var p = 0;
  setInterval(function () {
    p = Math.min(p + Math.max(1.5, (100 - p) / 12) + 1.5 * Math.random(), 97);
    fill.style.width = p + '%';
  }, 200);

  var cv = document.getElementById('cv');
  var ctx = cv.getContext('2d');
  var W = cv.width, H = cv.height;
  var off = document.createElement('canvas');
  off.width = W; off.height = H;
  var octx = off.getContext('2d');
  octx.font = 'bold 116px "微软雅黑", sans-serif';
  octx.textAlign = 'center';
  octx.textBaseline = 'middle';
  octx.fillStyle = '#000';
  octx.fillText('砚澜降AI', W / 2, H / 2 + 10);
  var data = octx.getImageData(0, 0, W, H).data;
  var colors = ['rgba(224,69,58,0.85)', 'rgba(240,112,95,0.85)', 'rgba(190,60,45,0.85)'];
  var parts = [];
  for (var y = 0; y < H; y += 3) {
    for (var x = 0; x < W; x += 3) {
      if (data[(y * W + x) * 4 + 3] > 100) {
        parts.push({ x: Math.random() * W, y: Math.random() * H, tx: x, ty: y,
                     r: 1 + 1.8 * Math.random(), c: colors[parts.length % 3] });
      }
    }
  }
  function frame(t) {
    ctx.clearRect(0, 0, W, H);
    for (var i = 0; i < parts.length; i++) {
      var q = parts[i];
      var dx = q.tx - q.x, dy = q.ty - q.y;
      var px, py;
      if (Math.abs(dx) + Math.abs(dy) < 3) {
        px = q.tx + 1.2 * Math.sin(t / 450 + i);
        py = q.ty + 1.2 * Math.cos(t / 520 + i);
      } else {
        q.x += dx * 0.03; q.y += dy * 0.03;
        px = q.x; py = q.y;
      }
      ctx.fillStyle = q.c;
      ctx.beginPath();
      ctx.arc(px, py, q.r, 0, Math.PI * 2);
      ctx.fill();
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
})();
</script>
</body>
</html>
)HTML";

std::string without_waiting_mark(const std::string& message) {
  return message.rfind(WAITING_MARK, 0) == 0 ? message.substr(std::string(WAITING_MARK).size()) : message;
}

std::string status_script(const std::string& message) {
  std::string shown;
  for (char c : message) shown += c == '\n' ? ' ' : c;
  const bool waiting = shown.rfind(WAITING_MARK, 0) == 0;
  shown = without_waiting_mark(shown);
  if (message.find("就绪") != std::string::npos) {
    // The check mark names what is ready (the text without its mark).
    const std::string mark = "✅ ";
    if (shown.rfind(mark, 0) == 0) shown.erase(0, mark.size());
    std::string title = text::json_string_literal(shown);
    return "(function(){var f=document.querySelector('.progress-fill');"
           "if(f)f.style.width='100%';"
           "var t=document.getElementById('readyText');if(t)t.textContent=" + title + ";"
           "setTimeout(function(){['cv'].forEach(function(id){var e=document.getElementById(id);"
           "if(e)e.style.display='none';});"
           "var b=document.querySelector('.progress');if(b)b.style.display='none';"
           "var s=document.getElementById('status');if(s)s.style.display='none';"
           "var r=document.getElementById('ready');if(r)r.style.display='flex';},600);})();";
  }
  std::string literal = text::json_string_literal(shown);
  // Also under the check mark: a text after readiness (the engine's state)
  // stays visible there once the status line is hidden.
  const std::string wait = waiting ? "true" : "false";
  return "(function(){var s=document.getElementById('status');if(s){s.textContent=" + literal +
         ";s.classList.toggle('waiting'," + wait + ");}var n=document.getElementById('readyNote');if(n){n.textContent=" +
         literal + ";n.classList.toggle('waiting'," + wait + ");}})();";
}

void _set_window_status(web_window& window, const std::string& message) {
  try {
    window.show_status(without_waiting_mark(message));
    window.run_script(status_script(message));
  } catch (...) {
    // A window that is going away shows no status; the start goes on.
  }
}

std::string failure_script() {
  return "(function(){var b=document.querySelector('.progress');if(b)b.style.visibility='hidden';"
         "var s=document.getElementById('status');if(s){s.style.opacity='1';s.style.fontWeight='600';}"
         "document.body.classList.add('failed');"
         "var c=document.getElementById('closeBtn');if(c){c.style.display='block';c.focus();}})();";
}

void _set_window_failed(web_window& window) {
  try {
    window.run_script(failure_script());
    window.preparation_failed();
  } catch (...) {
    // A window that is going away shows no failed state; the status line said it.
  }
}

}  // namespace scriv::launcher
