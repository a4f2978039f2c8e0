#!/usr/bin/env node
// Browser tests of the service's page (webui.html), driven through Debian's
// chromium by playwright-core. Two kinds of peer:
//  - a stand-in service (node's http module) that speaks the page's routes
//    and plays scripted event streams, for the exact event sequences,
//    failures and the launcher's window functions;
//  - the real scrivd in a temporary product directory with the engine
//    double, for the whole road from paste to saved file.
// Usage: node webui_test.js --product DIR --bin DIR [--artifacts DIR] [--only NAME] [--part I/N]
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const net = require('net');
const { spawn, spawnSync } = require('child_process');

const CHROMIUM = '/usr/bin/chromium';
const HERE = __dirname;

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const PRODUCT = path.resolve(arg('product', path.join(HERE, '../../build/product')));
const BIN = path.resolve(arg('bin', path.join(HERE, '../../build/bin')));
// Screenshots go where the caller says (CTest: the build directory); run by
// hand, into a temporary directory, never into the source tree.
const ARTIFACTS = path.resolve(arg('artifacts', path.join(os.tmpdir(), 'scriv-webui-artifacts')));
const ONLY = arg('only', '');
// --part I/N runs every N-th test from the I-th on, so CTest can run the
// suite as N shorter tests.
const PART = /^(\d+)\/(\d+)$/.exec(arg('part', '1/1'));
if (!PART || +PART[1] < 1 || +PART[1] > +PART[2]) {
  console.log('not ok - --part wants I/N with 1 <= I <= N, not ' + arg('part', ''));
  process.exit(2);
}
const inPart = (index) => index % +PART[2] === +PART[1] - 1;
const PAGE_FILE = path.join(PRODUCT, 'webui.html');

// A machine that cannot run the tests skips them, except under CI=true,
// where a skipped suite would pass unseen.
function cannotRun(why) {
  if (process.env.CI === 'true') { console.log('not ok - browser tests cannot run under CI: ' + why); process.exit(1); }
  console.log('skipped: ' + why);
  process.exit(0);
}
if (!fs.existsSync(CHROMIUM)) cannotRun('browser tests need ' + CHROMIUM + ', which is not installed');
if (!fs.existsSync(path.join(HERE, 'node_modules', 'playwright-core'))) {
  cannotRun('browser tests need tests/webui/node_modules (run scripts/setup)');
}
const { chromium } = require('playwright-core');

// ---------------------------------------------------------------- helpers

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function assert(cond, message) { if (!cond) throw new Error(message); }
function eq(actual, expected, what) {
  const a = JSON.stringify(actual), e = JSON.stringify(expected);
  if (a !== e) throw new Error(what + ': expected ' + e + ', got ' + a);
}
async function until(fn, what, timeout = 10000) {
  const t0 = Date.now();
  let last;
  for (;;) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    if (Date.now() - t0 > timeout) throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
    await sleep(50);
  }
}
const TEMP_DIRS = [];
function mkdtemp(tag) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'webui-' + tag + '-'));
  TEMP_DIRS.push(d);
  return d;
}
process.on('exit', () => { for (const d of TEMP_DIRS) try { fs.rmSync(d, { recursive: true, force: true }); } catch (e) { /* best effort */ } });

// ---------------------------------------------------------------- the stand-in service

// Routes as the page uses them. A stream is a script: a list of steps, each
// {event: object} | {raw: text} | {wait: ms} | {until: 'cancel'} | {drop: true} | {status: code}.
class StandIn {
  constructor() {
    this.requests = [];
    this.cancels = [];
    this.streamScript = [];
    this.status = { engineMode: 'GPU', isModelLoaded: true, modelFile: '砚澜-3B + 原样化数据' };
    this.config = {};
    this.reviewReply = { success: true, result: '' };
    this.cancelWaiters = [];
  }
  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.url = 'http://127.0.0.1:' + this.server.address().port + '/';
    return this;
  }
  stop() { this.server.closeAllConnections(); return new Promise((r) => this.server.close(r)); }
  json(res, value) { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(value) + '\n'); }
  handle(req, res) {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      const parsed = body ? JSON.parse(body) : undefined;
      this.requests.push({ method: req.method, path: req.url, body: parsed });
      const url = req.url.split('?')[0];
      if (url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(fs.readFileSync(PAGE_FILE));
      } else if (url === '/api/status') {
        this.json(res, this.status);
      } else if (url === '/api/cancel') {
        this.cancels.push(parsed.rid);
        this.cancelWaiters.splice(0).forEach((w) => w());
        this.json(res, { success: true });
      } else if (url === '/api/claude/config' && req.method === 'GET') {
        const key = (this.config.claude_key || '').trim();
        this.json(res, { success: true, hasKey: !!key, key_len: [...key].length, claude_key: key ? [...key].slice(0, 6).join('') + '...' : '',
          claude_url: this.config.claude_url || '', claude_plat: this.config.claude_plat || '', default_url: this.defaultUrl || '' });
      } else if (url === '/api/claude/config') {
        // As the service: a new endpoint without a key drops the stored key.
        const dropped = !!parsed && 'claude_url' in parsed && !('claude_key' in parsed) &&
          !!(this.config.claude_key || '').trim() && parsed.claude_url !== (this.config.claude_url || '');
        for (const k of ['claude_key', 'claude_url', 'claude_plat']) if (parsed && k in parsed) this.config[k] = parsed[k];
        if (dropped) delete this.config.claude_key;
        this.json(res, dropped ? { success: true, hasKey: false, key_dropped: true } : { success: true });
      } else if (url === '/api/review') {
        this.json(res, this.reviewReply);
      } else if (url === '/api/rewrite/stream') {
        await this.play(res);
      } else {
        res.writeHead(404); res.end();
      }
    });
  }
  async play(res) {
    let started = false;
    const head = () => { if (!started) { started = true; res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8' }); } };
    for (const step of this.streamScript) {
      if (step.status) {
        res.writeHead(step.status, { 'Content-Type': step.json ? 'application/json' : 'text/html' });
        res.end(step.json ? JSON.stringify(step.json) : 'error');
        return;
      }
      if (step.wait) await sleep(step.wait);
      if (step.until === 'cancel') await new Promise((r) => { if (this.cancels.length) r(); else this.cancelWaiters.push(r); });
      if (step.drop) { head(); res.destroy(); return; }
      if (step.event) { head(); res.write('data: ' + JSON.stringify(step.event) + '\n\n'); }
      if (step.raw !== undefined) { head(); res.write(step.raw); }
    }
    head();
    res.end();
  }
  last(pathname) { return this.requests.filter((r) => r.path.split('?')[0] === pathname).pop(); }
}

const DONE = { raw: 'data: [DONE]\n\n' };
const ev = {
  stream: (index, total, text) => ({ event: { index, total, stream: true, text } }),
  done: (index, total, orig, nw) => ({ event: { index, total, done: true, orig, new: nw } }),
  update: (index, total, nw, reviewed) => ({ event: { index, total, update: true, new: nw, ...(reviewed ? { reviewed: true } : {}) } }),
  reviewedDone: (index, total, orig, nw) => ({ event: { index, total, done: true, orig, new: nw, reviewed: true } }),
  final: (result, review, reviewed) => ({ event: { final: true, result, ...(review ? { review, reviewed_paragraphs: reviewed || [] } : {}) } }),
};

// ---------------------------------------------------------------- the real scrivd

async function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// A product directory: scrivd and the page side by side, the engine double
// as YanlanAPI.exe with a plain model in the CPU engine directory beside it.
async function startScrivd({ fullModel = '1', scenario = '', answers = null } = {}) {
  const root = mkdtemp('product');
  const product = path.join(root, 'product');
  const engine = path.join(root, 'YanlanAPI_cpu');
  fs.mkdirSync(product);
  fs.mkdirSync(path.join(product, 'engine'));
  fs.mkdirSync(engine);
  fs.copyFileSync(path.join(PRODUCT, 'scrivd'), path.join(product, 'scrivd'));
  fs.chmodSync(path.join(product, 'scrivd'), 0o755);
  fs.copyFileSync(PAGE_FILE, path.join(product, 'webui.html'));
  fs.copyFileSync(path.join(BIN, 'YanlanAPI.exe'), path.join(engine, 'YanlanAPI.exe'));
  fs.chmodSync(path.join(engine, 'YanlanAPI.exe'), 0o755);
  fs.writeFileSync(path.join(engine, 'Yanlan.lmke'), 'GGUF-test-model');
  if (answers) {
    // The double's scripted answers (their delays count from each request).
    fs.writeFileSync(path.join(root, 'answers.json'), JSON.stringify(answers));
    scenario = (scenario ? scenario + ';' : '') + 'answers=' + path.join(root, 'answers.json');
  }
  if (scenario) fs.writeFileSync(path.join(engine, 'engine_double.scenario'), scenario);
  const env = {
    PATH: '/usr/bin:/bin', HOME: root, XDG_CONFIG_HOME: path.join(root, 'config'),
    SystemRoot: path.join(root, 'win'), YANLAN_FULL_MODEL: fullModel,
  };
  const logPath = path.join(root, 'scrivd.log');
  const log = fs.openSync(logPath, 'a');
  const child = spawn(path.join(product, 'scrivd'), [], { cwd: path.join(product, 'engine'), env, stdio: ['ignore', log, log], detached: true });
  fs.closeSync(log);
  await until(() => portOpen(5005), 'scrivd on port 5005');
  return {
    url: 'http://127.0.0.1:5005/', root, product, engine,
    log: () => fs.readFileSync(logPath, 'utf8'),
    kill() { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ } },
    async stop() {
      if (child.exitCode === null) {
        try { process.kill(-child.pid, 'SIGTERM'); } catch (e) { /* gone */ }
        await Promise.race([new Promise((r) => child.once('exit', r)), sleep(3000)]);
        this.kill();
      }
      // The engine runs in a process group of its own and outlives scrivd:
      // end every double by the pid it recorded (read once scrivd is gone,
      // so that a double started at the last moment is seen too).
      await sleep(200);
      try {
        for (const line of fs.readFileSync(path.join(engine, 'engine_double.jsonl'), 'utf8').split('\n')) {
          if (!line.trim()) continue;
          const rec = JSON.parse(line);
          if (rec.event === 'start' && rec.pid) try { process.kill(rec.pid, 'SIGKILL'); } catch (e) { /* gone */ }
        }
      } catch (e) { /* no engine started */ }
      // A double that had not written its record yet: found by this run's own directory.
      for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        let cmd = '';
        try { cmd = fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8'); } catch (e) { continue; }
        if (cmd.startsWith(path.join(engine, 'YanlanAPI.exe'))) try { process.kill(Number(pid), 'SIGKILL'); } catch (e) { /* gone */ }
      }
      await until(async () => !(await portOpen(5005)) && !(await portOpen(5002)), 'ports 5005 and 5002 free', 5000).catch(() => {});
    },
  };
}

// The chat-completions stand-in (tools/chat_standin) as the review endpoint,
// answering from its script and recording every request it receives.
async function startChatStandin(script) {
  const dir = mkdtemp('chat');
  const portFile = path.join(dir, 'port'), record = path.join(dir, 'record');
  fs.writeFileSync(path.join(dir, 'script'), script.join('\n') + '\n');
  const child = spawn(path.join(BIN, 'chat_standin'), ['--port-file', portFile, '--record', record, '--script', path.join(dir, 'script')],
    { stdio: 'ignore' });
  const port = await until(() => fs.existsSync(portFile) && Number(fs.readFileSync(portFile, 'utf8').trim()), 'chat stand-in port');
  return {
    url: (p) => 'http://127.0.0.1:' + port + p,
    requests: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l)),
    stop() { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } },
  };
}

// ---------------------------------------------------------------- page helpers

const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

async function paste(page, text) {
  await page.fill('#source', text);
}

// The review settings saved through the page's dialog.
async function saveReviewSettings(page, key, url) {
  await page.click('#btnSettings');
  await page.fill('#cfgKey', key);
  if (url) await page.fill('#cfgUrl', url);
  await page.click('#cfgSave');
  await until(async () => !(await page.isVisible('#settingsDialog')), 'settings saved');
}

// The launcher's bridge as the page sees it: promise-returning functions,
// recorded, answering from a table the test sets.
function fakeLauncher() {
  window.__calls = [];
  window.__answers = {};
  const api = {};
  for (const name of ['close', 'minimize', 'move_by', 'pick_files', 'read_file', 'save_text', 'save_docx', 'pick_save_path', 'pick_folder', 'shown_path']) {
    api[name] = (...args) => {
      window.__calls.push([name, ...args]);
      const a = window.__answers[name];
      return Promise.resolve(typeof a === 'function' ? a(...args) : a === undefined ? null : a);
    };
  }
  // The document reader: read_file's text and a note, unless the test says otherwise.
  api.read_document = (p) => {
    window.__calls.push(['read_document', p]);
    const a = window.__answers.read_document;
    if (typeof a === 'function') return Promise.resolve(a(p));
    const t = window.__answers.read_file;
    return Promise.resolve({ text: typeof t === 'function' ? t(p) : t, note: '' });
  };
  Object.defineProperty(window, 'launcher', { value: Object.freeze(api) });
}

// The script the launcher runs to show its update notice.
function bannerScript(version, url) {
  return "(function(){var b=document.getElementById('updateBanner');if(!b)return;b.style.display='block';b.textContent=" +
    JSON.stringify('📢 发现新版本 v' + version + '，点击前往下载') + ";var u=" + JSON.stringify(url) +
    ";b.onclick=function(){window.open(u,'_blank');};})();";
}

// The paragraphs of a .docx file, read by python-docx when Debian's python has it.
function docxParagraphs(file) {
  const py = spawnSync('/usr/bin/python3', ['-c', 'import sys,docx,json;print(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs]))', file], { encoding: 'utf8' });
  if (py.status !== 0) throw new Error('python-docx could not read the file: ' + py.stderr);
  return JSON.parse(py.stdout);
}

// ---------------------------------------------------------------- the tests

const ARTICLE_3 = '一、研究背景\n因此我们进行了12次试验，耗资3.5万元。\n但是结果非常重要<script>window.__pwned=1</script>。';

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('idle page: offline, calm, counts and plain-browser controls', async ({ browser, standIn }) => {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 770 } });
  const page = await ctx.newPage();
  const foreign = [];
  page.on('request', (r) => { if (!r.url().startsWith(standIn.url) && !r.url().startsWith('blob:') && !r.url().startsWith('data:')) foreign.push(r.url()); });
  await page.goto(standIn.url + '?v=1');
  assert((await page.title()).includes('砚澜AI') && (await page.title()).includes('一键'), 'the launcher finds the window by the page title');
  await until(async () => (await page.textContent('#engineText')).includes('引擎就绪'), 'engine state');
  eq(await page.textContent('#engineText'), '引擎就绪 · GPU 加速', 'engine state text');
  eq(await page.isVisible('#updateBanner'), false, 'banner hidden until the launcher fills it');
  eq(await page.isVisible('#winControls'), false, 'window buttons only in the launcher');
  eq(await texts(page, '#levels label'), ['轻度润色', '轻度改写', '中度改写', '深度改写', '全面重写'], 'level names');
  eq(await page.isChecked('#lv2'), true, 'default level');
  eq(await page.textContent('#sourceStats'), '0 字 · 0 段', 'empty counts');
  await paste(page, '第一段　有空格 abc\r\n\r\n  \n第二段。');
  eq(await page.textContent('#sourceStats'), '13 字 · 2 段', 'counts skip white space and blank lines');
  await page.screenshot({ path: path.join(ARTIFACTS, 'idle.png') });
  await page.click('#btnClear');
  eq(await page.inputValue('#source'), '', 'cleared');
  await page.click('#toastAction');
  eq(await page.inputValue('#source'), '第一段　有空格 abc\n\n  \n第二段。', 'clearing can be undone');
  // An empty article is refused by the page itself.
  await page.fill('#source', '   ');
  await page.click('#btnStart');
  assert((await page.textContent('#runStatus')).includes('请先粘贴'), 'empty article message');
  eq(standIn.requests.filter((r) => r.path === '/api/rewrite/stream').length, 0, 'no request for an empty article');
  eq(foreign, [], 'no outside resources');
  await ctx.close();
});

test('per-paragraph stream: pieces, done, update, markup shown as text, compare, copy, downloads', async ({ browser, standIn }) => {
  const T = 3;
  const [p0, p1, p2] = ARTICLE_3.split('\n');
  standIn.streamScript = [
    { wait: 100 },
    ev.done(0, T, p0, p0),
    ev.stream(1, T, '所以我们开展了12次试验，'),
    { wait: 150 },
    ev.stream(1, T, '<img src=x onerror="window.__pwned=2">花费3.5万元。'),
    { wait: 900 },
    ev.done(1, T, p1, '所以我们开展了12次试验，<b>花费</b>3.5万元。'),
    ev.stream(2, T, '不过结果十分关键'),
    { wait: 600 },
    ev.done(2, T, p2, '不过结果十分关键<script>window.__pwned=3</script>。'),
    ev.update(1, T, '所以我们一共做了12次试验，花费3.5万元。'),
    DONE,
  ];
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 770 }, acceptDownloads: true, permissions: ['clipboard-read', 'clipboard-write'] });
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, ARTICLE_3);
  await page.click('label[for=lv4]');
  await page.uncheck('#optStrict');
  await page.check('#optSkipReview');
  await page.click('#btnStart');
  // Mid-stream: the streamed pieces show, raw, as text.
  await until(async () => (await texts(page, '.rp.streaming')).some((t) => t.includes('<img src=x')), 'second piece of paragraph 2', 5000);
  assert((await page.textContent('#runStatus')).includes('已完成 1 / 3 段'), 'progress counts done paragraphs: ' + await page.textContent('#runStatus'));
  eq(await page.textContent('#btnStart'), '取消', 'start button turns into cancel');
  eq(await page.getAttribute('#source', 'readonly'), '', 'the source is locked while a rewrite runs');
  await page.screenshot({ path: path.join(ARTIFACTS, 'stream-running.png') });
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'end of the stream');
  await page.screenshot({ path: path.join(ARTIFACTS, 'stream-finished.png') });

  const body = standIn.last('/api/rewrite/stream').body;
  eq({ content: body.content, level: body.level, strict: body.strict, skip_review: body.skip_review }, { content: ARTICLE_3, level: 4, strict: false, skip_review: true }, 'request body');
  assert(/^[0-9a-f]{32}$/.test(body.rid), 'a fresh rid: ' + body.rid);
  assert(!('claude_key' in body) && !('claude_url' in body), 'the page never sends a review key');
  const expected = [p0, '所以我们一共做了12次试验，花费3.5万元。', '不过结果十分关键<script>window.__pwned=3</script>。'];
  eq(await texts(page, '#resultView .rp-text'), expected, 'done texts replace stream text, update replaces done');
  // The review was skipped: a later text of the service's own is no review.
  eq(await texts(page, '#resultView .badge'), [], 'no paragraph is marked reviewed');
  eq(await page.evaluate(() => window.__pwned), undefined, 'no markup ran');
  eq(await page.$$eval('#resultView script, #resultView img, #resultView b', (e) => e.length), 0, 'no markup became elements');

  await page.click('#tabCompare');
  eq(await page.$$eval('.cmp-row', (r) => r.length), 3, 'one compare row per paragraph');
  await page.screenshot({ path: path.join(ARTIFACTS, 'compare.png') });
  const srcCells = await page.$$eval('.cmp-row .cmp-cell.src', (c) => c.map((x) => x.textContent));
  eq(srcCells, ARTICLE_3.split('\n'), 'compare shows the source paragraphs as written');
  assert((await page.textContent('.cmp-row:nth-of-type(3) .cmp-cell:not(.src)')).includes('改动约'), 'changed share shown');
  assert(await page.$$eval('.cmp-row ins.d', (e) => e.length) > 0, 'changes highlighted');

  await page.click('#btnCopy');
  eq(await page.evaluate(() => navigator.clipboard.readText()), expected.join('\n\n'), 'copied text');

  let dl = page.waitForEvent('download');
  await page.click('#btnSaveTxt');
  let download = await dl;
  assert(/^改写结果_\d{8}_\d{4}\.txt$/.test(download.suggestedFilename()), 'txt name ' + download.suggestedFilename());
  eq(fs.readFileSync(await download.path(), 'utf8'), expected.join('\r\n\r\n'), 'downloaded .txt');
  dl = page.waitForEvent('download');
  await page.click('#btnSaveDocx');
  download = await dl;
  const docx = path.join(mkdtemp('docx'), 'out.docx');
  await download.saveAs(docx);
  eq(docxParagraphs(docx), expected, 'downloaded .docx paragraphs');
  await ctx.close();
});

test('"已审校" stands exactly on the paragraphs a reviewer answered', async ({ browser, standIn }) => {
  standIn.streamScript = [
    ev.done(0, 3, '甲。', '甲改。'), ev.done(1, 3, '乙。', '乙改。'), ev.done(2, 3, '丙。', '丙改。'),
    ev.update(0, 3, '甲审。', true), ev.update(1, 3, '乙改后。'), DONE,
  ];
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '甲。\n乙。\n丙。');
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'end');
  eq(await texts(page, '#resultView .rp-text'), ['甲审。', '乙改后。', '丙改。'], 'texts');
  const marks = await page.$$eval('#resultView .rp', (ps) => ps.map((p) => (p.querySelector('.badge') || {}).textContent || ''));
  eq(marks, ['已审校', '', ''], 'only the answered paragraph is marked');
  await ctx.close();
});

test('end flush and closing review: a second done event and the final event replace texts', async ({ browser, standIn }) => {
  standIn.streamScript = [
    ev.done(0, 2, '甲。', '甲一改。'), ev.done(1, 2, '乙。', '乙一改。'),
    ev.reviewedDone(1, 2, '乙。', '乙审校后。'),
    { wait: 1500 },
    ev.final('甲终稿。\n\n乙终稿。'), DONE,
  ];
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '甲。\n乙。');
  await page.click('#btnStart');
  await until(async () => (await texts(page, '#resultView .badge')).includes('已审校'), 'second done event shown as a later text');
  eq(await texts(page, '#resultView .rp-text'), ['甲一改。', '乙审校后。'], 'second done replaces the first');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'end');
  eq(await texts(page, '#resultView .rp-text'), ['甲终稿。', '乙终稿。'], 'the final event holds the merged article');
  await ctx.close();
});

test('plain-browser file input reads .txt (UTF-8 only) and .docx', async ({ browser, standIn }) => {
  const dir = mkdtemp('files');
  fs.writeFileSync(path.join(dir, 'a.txt'), '\ufeff第一行\r\n第二行\r第三行');
  fs.writeFileSync(path.join(dir, 'gbk.txt'), Buffer.from([0xb5, 0xda, 0xd2, 0xbb, 0xd0, 0xd0]));
  const py = spawnSync('/usr/bin/python3', ['-c',
    'import sys,docx\nd=docx.Document()\nfor t in ["甲段 <b>", "", "   ", " 乙段 "]: d.add_paragraph(t)\nd.save(sys.argv[1])', path.join(dir, 'b.docx')]);
  assert(py.status === 0, 'python-docx makes the fixture');
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await page.setInputFiles('#fileInput', path.join(dir, 'a.txt'));
  await until(async () => (await page.inputValue('#source')) === '第一行\n第二行\n第三行', '.txt read without BOM, "\\n" line ends');
  await page.setInputFiles('#fileInput', path.join(dir, 'b.docx'));
  await until(async () => (await page.inputValue('#source')) === '甲段 <b>\n 乙段 ', '.docx non-empty paragraphs, untrimmed');
  await page.setInputFiles('#fileInput', path.join(dir, 'gbk.txt'));
  await until(async () => (await page.textContent('#toastText')).includes('无法读取「gbk.txt」'), 'a GBK file is refused');
  eq(await page.textContent('#toastText'), '无法读取「gbk.txt」：这是 GBK/GB18030 编码的文本，请另存为 UTF-8 后再打开。', 'the refusal names the encoding');
  eq(await page.inputValue('#source'), '甲段 <b>\n 乙段 ', 'a refused file leaves the article alone');
  // GBK whose pairs form two-byte UTF-8 sequences is GBK, no mix; Latin-1 is named.
  fs.writeFileSync(path.join(dir, 'gbk2.txt'), Buffer.from([0xca, 0xae, 0xc7, 0xa7, 0xd4, 0xaa, 0xc8, 0xab, 0xcd, 0xac, 0xca, 0xb7, 0xd6, 0xd0, 0xce, 0xc4]));
  fs.writeFileSync(path.join(dir, 'latin1.txt'), Buffer.from('caf\xe9 au lait', 'latin1'));
  await page.setInputFiles('#fileInput', [path.join(dir, 'gbk2.txt'), path.join(dir, 'latin1.txt')]);
  await until(async () => (await page.textContent('#toastText')).includes('无法读取「gbk2.txt」'), 'two refusals');
  eq(await page.textContent('#toastText'), '无法读取「gbk2.txt」：这是 GBK/GB18030 编码的文本，请另存为 UTF-8 后再打开。' +
    '无法读取「latin1.txt」：这是 Latin-1（西欧语言）编码的文本，不是 UTF-8，请另存为 UTF-8 后再打开。', 'each encoding named');
  // Each refusal names its own cause.
  fs.writeFileSync(path.join(dir, '空.txt'), '');
  fs.writeFileSync(path.join(dir, 'bin.txt'), Buffer.from([0x50, 0x4b, 0x00, 0x01]));
  fs.writeFileSync(path.join(dir, 'bad.docx'), 'not a zip');
  await page.setInputFiles('#fileInput', [path.join(dir, '空.txt'), path.join(dir, 'bin.txt'), path.join(dir, 'bad.docx')]);
  await until(async () => (await page.textContent('#toastText')).includes('无法读取「空.txt」'), 'three refusals');
  eq(await page.textContent('#toastText'), '无法读取「空.txt」：文件是空的。无法读取「bin.txt」：这不是文本文件（含有二进制数据）。' +
    '无法读取「bad.docx」：不是 Word 文档（无法作为 .docx 压缩包打开）。', 'each cause named');
  await ctx.close();
});

test('no engine reported as a rewrite: "still loading" told from "no engine", the stream\'s error shown', async ({ browser, standIn }) => {
  standIn.status = { engineMode: 'CPU', engineWaiting: true, isModelLoaded: false, modelFile: 'qwen2.5-3b-instruct-q4_k_m.gguf' };
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await until(async () => (await page.textContent('#engineText')) === '引擎加载中…', 'still loading while the service waits');
  // The service's wait is over and still no engine answers: the page says
  // which of the two is missing and where it goes.
  standIn.status = { ...standIn.status, engineWaiting: false, engineMissing: 'engine' };
  await until(async () => (await page.textContent('#engineText')) === '未找到推理引擎', 'no engine once the wait is over', 6000);
  let help = await page.getAttribute('#engineStatus', 'title');
  assert(help.includes('YanlanAPI_cpu/') && help.includes('YanlanAPI.exe'), 'says where the engine goes: ' + help);
  standIn.status = { ...standIn.status, engineMissing: 'model' };
  await until(async () => (await page.textContent('#engineText')) === '未找到模型', 'the model named as the missing one', 6000);
  help = await page.getAttribute('#engineStatus', 'title');
  assert(help.includes('Yanlan.lmke') && !help.includes('llama-server'), 'says where the model goes: ' + help);
  const article = '甲段原文。\n乙段原文。';
  await paste(page, article);
  standIn.streamScript = [{ event: { error: '未找到推理引擎：请把 llama.cpp 服务程序放好' } }, DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('没有改写：未找到推理引擎'), 'the stream\'s error shown');
  assert((await page.getAttribute('#runStatus', 'class')).includes('error'), 'shown as an error');
  assert(!(await page.textContent('#runStatus')).includes('改写完成'), 'not reported as a rewrite');
  eq(await page.inputValue('#source'), article, 'source kept');
  // Per paragraph: a heading passed through unchanged, then no engine text
  // for the rest: the same failure, not "kept on the right".
  const withHeading = '标题：试验\n甲段原文。';
  await paste(page, withHeading);
  standIn.streamScript = [ev.done(0, 2, '标题：试验', '标题：试验'), { event: { error: '推理引擎未能启动，详见 engine.log' } }, DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('没有改写：推理引擎未能启动'), 'the per-paragraph stream\'s error shown');
  assert((await page.getAttribute('#runStatus', 'class')).includes('error'), 'shown as an error');
  assert(!(await page.textContent('#runStatus')).includes('已收到的段落'), 'the heading is no rewrite: ' + await page.textContent('#runStatus'));
  eq(await page.inputValue('#source'), withHeading, 'source kept');
  // An engine placed later is picked up by the poll.
  standIn.status = { ...standIn.status, isModelLoaded: true };
  await until(async () => (await page.textContent('#engineText')) === '引擎就绪 · CPU 模式', 'engine found later', 6000);
  // A model that is not the product's own is named by its file.
  eq(await page.getAttribute('#engineStatus', 'title'), '模型：qwen2.5-3b-instruct-q4_k_m.gguf', 'the model named by its file');
  await ctx.close();
});

test('failures keep the source: HTTP error, dropped stream, empty paragraph', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  const article = '甲段原文。\n乙段原文。\n丙段原文。';
  await paste(page, article);
  // A finished whole-article result first; the failed run after it must not wipe it.
  standIn.streamScript = [ev.final('甲段新文。\n\n乙段新文。\n\n丙段新文。'), DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'whole-article result');
  eq(await page.textContent('#modeHint'), '整篇模式：强度与严格保真不影响结果', 'whole-article mode noticed');
  standIn.streamScript = [{ status: 500 }];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('HTTP 500'), 'HTTP error shown');
  assert((await page.getAttribute('#runStatus', 'class')).includes('error'), 'shown as an error');
  eq(await texts(page, '#resultView .rp-text'), ['甲段新文。', '乙段新文。', '丙段新文。'], 'the last good result stays');
  eq(await page.inputValue('#source'), article, 'source kept after HTTP error');
  eq(await page.textContent('#btnStart'), '开始改写', 'ready for another try');
  // An article over the service's body limit: its own reason is shown.
  standIn.streamScript = [{ status: 413, json: { success: false, error: '请求体过大（上限 4 MiB）' } }];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('请求体过大（上限 4 MiB）'), '413 reason shown');
  eq(await page.inputValue('#source'), article, 'source kept after 413');

  // Paragraph 2 comes back empty and the connection drops during paragraph 3.
  standIn.streamScript = [ev.done(0, 3, '甲段原文。', '甲段改写。'), ev.done(1, 3, '乙段原文。', ''), ev.stream(2, 3, '丙段半句'), { wait: 200 }, { drop: true }];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('连接中断'), 'dropped stream shown');
  eq(await texts(page, '#resultView .rp-text'), ['甲段改写。', '乙段原文。', '丙段原文。'], 'unfinished paragraphs show their source');
  eq(await texts(page, '#resultView .badge'), ['未改写 · 保留原文', '未改写 · 保留原文'], 'kept paragraphs are marked');
  eq(await page.inputValue('#source'), article, 'source kept after a dropped stream');
  eq(await page.isEnabled('#btnSaveTxt'), true, 'a partial result can still be saved');

  // The service not answering at all.
  await standIn.stop();
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('无法连接改写服务'), 'no service');
  await until(async () => (await page.textContent('#engineText')) === '未连接改写服务', 'engine state follows');
  eq(await page.inputValue('#source'), article, 'source kept without a service');
  await ctx.close();
});

test('kept and passed-through paragraphs are marked as they come, counted apart, and the end is amber', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '## 标题\n\n甲段原文。\n\n乙段原文。');
  const why = '推理引擎的回答漏掉了这一段的 2 句，保留原文';
  standIn.streamScript = [
    { event: { index: 0, total: 3, done: true, orig: '## 标题', new: '## 标题', passed: '标题' } },
    { event: { index: 1, total: 3, done: true, orig: '甲段原文。', new: '', kept: why } },
    { wait: 1500 },
    ev.done(2, 3, '乙段原文。', '乙段改写。'), DONE];
  await page.check('#optSkipReview');
  await page.click('#btnStart');
  // Told as it happens: while paragraph 3 still runs, 1 of the 2 paragraphs
  // sent for rewriting is finished, and the kept one is marked.
  // The total is the article's paragraphs from the first event on: it never
  // shrinks as headings pass.
  await until(async () => (await page.textContent('#runStatus')).includes('已完成 2 / 3 段'), 'counts every paragraph decided: ' + await page.textContent('#runStatus'));
  eq(await texts(page, '#resultView .badge'), ['原样保留：标题', '未改写 · 保留原文', '待改写'], 'marks while the work goes on');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'end');
  assert((await page.textContent('#runStatus')).startsWith('改写完成：1 段保留原文'), await page.textContent('#runStatus'));
  assert((await page.getAttribute('#runStatus', 'class')).includes('warn'), 'amber when a paragraph kept its source');
  eq(await page.getAttribute('#resultView .rp.kept .badge', 'title'), why, 'the reason on the mark');
  await page.screenshot({ path: path.join(ARTIFACTS, 'kept-and-passed.png') });
  // Whole-article mode: the final event names the kept paragraph.
  standIn.streamScript = [{ event: { final: true, result: '## 标题\n\n甲段原文。\n\n乙段改写。', kept: [{ index: 1, reason: why }] } }, DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'whole-article end');
  assert((await page.textContent('#runStatus')).startsWith('改写完成：1 段保留原文'), await page.textContent('#runStatus'));
  eq(await texts(page, '#resultView .badge'), ['未改写 · 保留原文'], 'the kept paragraph marked');
  // Every paragraph rewritten: green.
  standIn.streamScript = [ev.final('## 标题\n\n甲段改写。\n\n乙段改写。'), DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成 · 用时'), 'green end');
  assert((await page.getAttribute('#runStatus', 'class')).includes('ok'), 'green when every paragraph was rewritten');
  await ctx.close();
});

// The closing event of either mode carries the marks; the page keeps them
// through a review that succeeded, one that failed, and 再次审校.
test('marks and the amber end stand through the closing review and 再次审校, in both modes', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '## 标题\n\n甲段原文。\n\n乙段原文。');
  const why = '推理引擎的回答不是这一段的改写，保留原文';
  const marks = { kept: [{ index: 1, reason: why }], passed: [{ index: 0, reason: '标题' }] };
  const badges = async () => texts(page, '#resultView .badge');
  const status = async () => page.textContent('#runStatus');
  for (const review of [{ asked: 1, reviewed: 1, changed: 0, failed: 0 }, { asked: 1, reviewed: 0, changed: 0, failed: 1, error: '审校超时' }]) {
    // Per-paragraph mode, with a closing review of the whole article.
    standIn.streamScript = [
      { event: { index: 0, total: 3, done: true, orig: '## 标题', new: '## 标题', passed: '标题' } },
      { event: { index: 1, total: 3, done: true, orig: '甲段原文。', new: '', kept: why } },
      ev.done(2, 3, '乙段原文。', '乙段改写。'),
      { event: { final: true, result: '## 标题\n\n甲段原文。\n\n乙段审校。', review, reviewed_paragraphs: review.reviewed ? [2] : [], ...marks } }, DONE];
    await page.click('#btnStart');
    await until(async () => (await status()).includes('改写完成'), 'per-paragraph end: ' + await status());
    eq(await badges(), ['原样保留：标题', '未改写 · 保留原文', ...(review.reviewed ? ['已审校'] : [])], 'per-paragraph marks after the closing review');
    assert((await status()).startsWith('改写完成：1 段保留原文'), await status());
    assert((await page.getAttribute('#runStatus', 'class')).includes('warn'), 'amber after the review');
    // Whole-article mode: the same closing event.
    standIn.streamScript = [{ event: { final: true, result: '## 标题\n\n甲段原文。\n\n乙段审校。', review, reviewed_paragraphs: review.reviewed ? [2] : [], ...marks } }, DONE];
    await page.click('#btnStart');
    await until(async () => (await status()).includes('改写完成'), 'whole-article end');
    eq(await badges(), ['原样保留：标题', '未改写 · 保留原文', ...(review.reviewed ? ['已审校'] : [])], 'whole-article marks after the review');
    assert((await page.getAttribute('#runStatus', 'class')).includes('warn'), 'amber in whole-article mode');
  }
  // 再次审校 of the whole-article result: neither the kept paragraph nor the
  // heading is sent, and every mark stays.
  standIn.reviewReply = { success: true, result: '乙段再审。', reviewed_paragraphs: [0] };
  await page.click('#btnReview');
  await until(async () => (await status()).includes('审校完成'), 'review done');
  eq(standIn.last('/api/review').body, { content: '乙段原文。', deai: '乙段审校。' }, 'only the rewritten paragraph is sent');
  eq(await badges(), ['原样保留：标题', '未改写 · 保留原文', '已审校'], 'marks after 再次审校');
  eq(await texts(page, '#resultView .rp-text'), ['## 标题', '甲段原文。', '乙段再审。'], 'texts after 再次审校');
  await ctx.close();
});

test('a run that kept every paragraph says "没有改写", in both modes', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '## 标题\n\n甲段原文。\n\n乙段原文。');
  const why = '推理引擎的回答漏掉了这一段的 2 句，保留原文';
  const kept = [{ index: 1, reason: why }, { index: 2, reason: why }];
  const scripts = [
    [{ event: { index: 0, total: 3, done: true, orig: '## 标题', new: '## 标题', passed: '标题' } },
      { event: { index: 1, total: 3, done: true, orig: '甲段原文。', new: '', kept: why } },
      { event: { index: 2, total: 3, done: true, orig: '乙段原文。', new: '', kept: why } }, DONE],
    [{ event: { final: true, result: '## 标题\n\n甲段原文。\n\n乙段原文。', kept, passed: [{ index: 0, reason: '标题' }] } }, DONE],
  ];
  for (const script of scripts) {
    standIn.streamScript = script;
    await page.click('#btnStart');
    await until(async () => !(await page.isEnabled('#btnStart')) || (await page.textContent('#btnStart')) === '开始改写', 'run ends');
    await until(async () => (await page.textContent('#runStatus')).includes('没有改写'), 'all kept: ' + await page.textContent('#runStatus'));
    assert((await page.textContent('#runStatus')).startsWith('没有改写：2 段全部保留原文（' + why + '）'), await page.textContent('#runStatus'));
    assert((await page.getAttribute('#runStatus', 'class')).includes('warn'), 'amber');
    eq(await texts(page, '#resultView .badge'), ['原样保留：标题', '未改写 · 保留原文', '未改写 · 保留原文'], 'every mark shown');
  }
  await ctx.close();
});

test('cancel sends the stream\'s rid and ends the run', async ({ browser, standIn }) => {
  standIn.streamScript = [ev.done(0, 2, '甲。', '甲改。'), ev.stream(1, 2, '乙改到一半。'), { until: 'cancel' }, DONE];
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '甲。\n乙。');
  await page.click('#btnStart');
  await until(async () => (await page.$$('.rp.streaming')).length === 1, 'streaming paragraph');
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('已取消'), 'cancelled');
  eq(standIn.cancels, [standIn.last('/api/rewrite/stream').body.rid], 'cancel carries the rid');
  eq(await page.textContent('#runStatus'), '已取消：完成 1 段，其余段落保留原文。', 'cancel summary');
  eq(await texts(page, '#resultView .rp-text'), ['甲改。', '乙。'], 'half-streamed paragraph falls back to its source');
  await ctx.close();
});

// The window manager's close reaches the page as window.scrivAskClose (the
// launcher hands it over): with a rewrite under way it asks, as the page's
// own × does; idle, it closes at once.
test('every road to closing the window asks while a rewrite runs', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  await ctx.addInitScript(fakeLauncher);
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '甲。\n乙。');
  standIn.streamScript = [ev.done(0, 2, '甲。', '甲改。'), { wait: 4000 }, ev.done(1, 2, '乙。', '乙改。'), DONE];
  await page.click('#btnStart');
  await until(async () => (await texts(page, '#resultView .rp-text')).includes('甲改。'), 'running');
  const closes = async () => (await page.evaluate(() => window.__calls)).filter((c) => c[0] === 'close').length;
  for (const road of [() => page.evaluate(() => { window.scrivAskClose(); }), () => page.click('#btnClose')]) {
    await road();
    await until(async () => page.isVisible('#confirmDialog'), 'the question');
    await page.click('#confirmNo');
    await sleep(100);
    eq(await closes(), 0, 'kept open when the writer says no');
  }
  await page.evaluate(() => { window.scrivAskClose(); window.scrivAskClose(); });
  await until(async () => page.isVisible('#confirmDialog'), 'one question for two closes');
  await page.click('#confirmYes');
  await until(async () => (await closes()) === 1, 'closed once after yes');
  await until(async () => (await page.textContent('#btnStart')) === '开始改写', 'run over');
  await page.evaluate(() => { window.scrivAskClose(); });
  await until(async () => (await closes()) === 2, 'idle: closed without a question');
  await ctx.close();
});

test('inside the launcher: files, save, window moves, update banner', async ({ browser, standIn }) => {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 770 } });
  await ctx.addInitScript(fakeLauncher);
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  eq(await page.isVisible('#winControls'), true, 'window buttons shown');
  await page.evaluate(() => {
    window.__answers.pick_files = ['C:\\文档\\报告.docx', 'C:\\文档\\坏.txt'];
    window.__answers.read_file = (p) => (p.endsWith('.docx') ? '第一段\n第二段' : '');
    window.__answers.pick_save_path = (n) => '/home/u/' + n;
    window.__answers.save_docx = true;
    window.__answers.shown_path = (p) => p.replace(/^\/home\/u\//, '~/');
  });
  await page.click('#btnOpen');
  await until(async () => (await page.inputValue('#source')) === '第一段\n第二段', 'text from read_file');
  eq(await page.textContent('#toastText'), '已打开 1 个文件；无法读取「坏.txt」：请确认是 UTF-8 编码的 .txt 或 .docx 文档。', 'an unreadable file is named');
  standIn.streamScript = [ev.final('第一段改。\n\n第二段改。'), DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'result');
  await page.click('#btnSaveDocx');
  await until(async () => (await page.evaluate(() => window.__calls)).some((c) => c[0] === 'save_docx'), 'save_docx call');
  let calls = await page.evaluate(() => window.__calls);
  eq(calls.filter((c) => c[0] !== 'move_by' && c[0] !== 'shown_path').slice(-2), [['pick_save_path', '报告_改写.docx'], ['save_docx', '/home/u/报告_改写.docx', '第一段改。\n\n第二段改。']], 'save through the launcher');
  await until(async () => (await page.textContent('#toastText')) === '已保存到 ~/报告_改写.docx', 'the saved file named below the home as ~/…');
  // The chosen name decides the format; a failed save says so.
  await page.evaluate(() => { window.__answers.pick_save_path = '/home/u/x.txt'; window.__answers.save_text = false; });
  await page.click('#btnSaveDocx');
  await until(async () => (await page.textContent('#toastText')).includes('保存失败'), 'failed save reported');
  calls = await page.evaluate(() => window.__calls);
  eq(calls.filter((c) => c[0] === 'save_text').pop(), ['save_text', '/home/u/x.txt', '第一段改。\n\n第二段改。'], '.txt path saved as text');
  eq(await page.textContent('#toastText'), '保存失败：无法写入 ~/x.txt。请换个位置再试，改写结果仍在页面中。', 'a failed save names no home folder');
  // A cancelled dialog does nothing.
  await page.evaluate(() => { window.__answers.pick_save_path = ''; window.__calls.length = 0; });
  await page.click('#btnSaveTxt');
  await sleep(200);
  eq((await page.evaluate(() => window.__calls)).map((c) => c[0]), ['pick_save_path'], 'nothing saved after a cancelled dialog');

  // Dragging the top bar moves the window by the pointer's movement.
  await page.evaluate(() => { window.__calls.length = 0; });
  await page.mouse.move(600, 26);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(600 + 5 * i, 26 + 3 * i);
  await page.mouse.up();
  await sleep(200);
  const moves = (await page.evaluate(() => window.__calls)).filter((c) => c[0] === 'move_by');
  assert(moves.length > 0, 'move_by called');
  eq([moves.reduce((s, c) => s + c[1], 0), moves.reduce((s, c) => s + c[2], 0)], [40, 24], 'total movement');
  await page.click('#btnMinimize');
  await page.click('#btnClose');
  eq((await page.evaluate(() => window.__calls)).map((c) => c[0]).filter((n) => n !== 'move_by'), ['minimize', 'close'], 'window buttons');

  await page.evaluate(bannerScript('1.2.0"<b>', 'https://example.com/dl'));
  eq(await page.isVisible('#updateBanner'), true, 'banner shown');
  eq(await page.textContent('#updateBanner'), '📢 发现新版本 v1.2.0"<b>，点击前往下载', 'banner text as sent');
  await page.screenshot({ path: path.join(ARTIFACTS, 'launcher-banner.png') });
  await ctx.close();
});

test('review settings: masked key, endpoint, no platform choice, clearing', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await page.click('#btnSettings');
  await until(async () => (await page.getAttribute('#cfgKey', 'placeholder')) === '尚未保存密钥', 'no key yet');
  eq(await page.isVisible('#cfgClearKey'), false, 'nothing to clear');
  await page.fill('#cfgUrl', 'ftp://nope');
  await page.click('#cfgSave');
  assert((await page.textContent('#cfgMsg')).includes('http://'), 'bad address refused');
  eq(standIn.requests.filter((r) => r.method === 'POST' && r.path === '/api/claude/config').length, 0, 'nothing saved');
  await page.fill('#cfgKey', '  sk-abcdefghij  ');
  await page.fill('#cfgUrl', 'https://review.example/v1/chat/completions');
  // A platform choice changed nothing of a review: the page offers none.
  eq(await page.$('#cfgPlat'), null, 'no platform choice');
  await page.click('#cfgSave');
  await until(async () => !(await page.isVisible('#settingsDialog')), 'dialog closed');
  eq(standIn.last('/api/claude/config').body, { claude_url: 'https://review.example/v1/chat/completions', claude_key: 'sk-abcdefghij' }, 'saved body');
  await page.click('#btnSettings');
  await until(async () => (await page.getAttribute('#cfgKey', 'placeholder')).includes('sk-abc...'), 'masked key shown');
  eq(await page.getAttribute('#cfgKey', 'placeholder'), '已保存：sk-abc...（共 13 位，留空则不修改）', 'masked key placeholder');
  eq(await page.inputValue('#cfgKey'), '', 'the key itself never enters the form');
  eq(await page.inputValue('#cfgUrl'), 'https://review.example/v1/chat/completions', 'stored values');
  await page.click('#cfgSave');
  await until(async () => !(await page.isVisible('#settingsDialog')), 'closed again');
  assert(!('claude_key' in standIn.last('/api/claude/config').body), 'an empty key field leaves the key alone');
  await page.click('#btnSettings');
  await until(async () => page.isVisible('#cfgClearKey'), 'clear button');
  await page.click('#cfgClearKey');
  await until(async () => !(await page.isVisible('#settingsDialog')), 'closed after clearing');
  eq(standIn.last('/api/claude/config').body, { claude_key: '' }, 'clearing sends an empty key');
  await ctx.close();
});

test('review settings: no default endpoint is promised, and a key without an address is said to review nothing', async ({ browser, standIn }) => {
  standIn.config = {};
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await page.click('#btnSettings');
  await until(async () => (await page.getAttribute('#cfgUrl', 'placeholder')).includes('必填'), 'placeholder without a default');
  assert(!(await page.getAttribute('#cfgUrl', 'placeholder')).includes('默认'), 'no default promised');
  await page.fill('#cfgKey', 'sk-only-a-key');
  await page.click('#cfgSave');
  await until(async () => !(await page.isVisible('#settingsDialog')), 'saved');
  eq(await page.textContent('#toastText'), '审校设置已保存；但未填写审校接口地址，审校不会进行', 'a key without an address reviews nothing');
  // With a default endpoint set for the service, the placeholder names it.
  standIn.defaultUrl = 'https://relay.example/v1/chat/completions';
  await page.click('#btnSettings');
  await until(async () => (await page.getAttribute('#cfgUrl', 'placeholder')).includes('relay.example'), 'default named');
  await page.click('#cfgSave');
  await until(async () => !(await page.isVisible('#settingsDialog')), 'saved again');
  eq(await page.textContent('#toastText'), '审校设置已保存', 'the default endpoint reviews');
  await ctx.close();
});

test('review settings: a new endpoint needs its key typed again', async ({ browser, standIn }) => {
  standIn.config = { claude_key: 'sk-abcdefghij', claude_url: 'https://a.example/v1', claude_plat: 'relay' };
  const posts = () => standIn.requests.filter((r) => r.method === 'POST' && r.path === '/api/claude/config');
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await page.click('#btnSettings');
  await until(async () => (await page.getAttribute('#cfgKey', 'placeholder')).includes('sk-abc...'), 'stored key');
  await page.fill('#cfgUrl', 'https://b.example/v1');
  await page.click('#cfgSave');
  await until(async () => (await page.textContent('#cfgMsg')).includes('请为新地址重新填写密钥'), 'asked for the key');
  eq(posts().length, 0, 'nothing saved yet');
  assert(await page.isVisible('#settingsDialog'), 'the dialog stays open');
  // Saved anyway: the service drops the old key, and the page says so.
  await page.click('#cfgSave');
  await until(async () => !(await page.isVisible('#settingsDialog')), 'dialog closed');
  eq(standIn.last('/api/claude/config').body, { claude_url: 'https://b.example/v1' }, 'saved without a key');
  assert((await page.textContent('#toastText')).includes('原密钥只用于原来的地址，已清除'), 'the dropped key is reported');
  // With the key typed again the endpoint moves at once, key and all.
  standIn.config = { claude_key: 'sk-abcdefghij', claude_url: 'https://a.example/v1', claude_plat: 'relay' };
  await page.click('#btnSettings');
  await until(async () => (await page.getAttribute('#cfgKey', 'placeholder')).includes('sk-abc...'), 'stored key again');
  await page.fill('#cfgUrl', 'https://c.example/v1');
  await page.fill('#cfgKey', 'sk-for-c-0001');
  await page.click('#cfgSave');
  await until(async () => !(await page.isVisible('#settingsDialog')), 'closed at once');
  eq(standIn.last('/api/claude/config').body, { claude_url: 'https://c.example/v1', claude_key: 'sk-for-c-0001' }, 'key sent with the new endpoint');
  eq(await page.textContent('#toastText'), '审校设置已保存', 'an ordinary save');
  await ctx.close();
});

test('再次审校 sends only the rewritten paragraphs; kept ones stay as they were', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '原文一。\n原文二。\n原文三。');
  standIn.streamScript = [ev.done(0, 3, '原文一。', '改文一。'), ev.done(1, 3, '原文二。', ''), ev.done(2, 3, '原文三。', '改文三。'),
    ev.final('改文一。\n\n原文二。\n\n改文三。'), DONE];
  await page.click('#btnStart');
  await until(async () => page.isEnabled('#btnReview'), 'review button');
  standIn.reviewReply = { success: true, result: '审文一。\n\n审文三。' };
  await page.click('#btnReview');
  await until(async () => (await page.textContent('#runStatus')).includes('审校完成'), 'review done');
  eq(standIn.last('/api/review').body, { content: '原文一。\n\n原文三。', deai: '改文一。\n\n改文三。' }, 'only rewritten paragraphs sent');
  eq(await texts(page, '#resultView .rp-text'), ['审文一。', '原文二。', '审文三。'], 'reviewed in place, the kept one unchanged');
  eq(await texts(page, '#resultView .badge'), ['已审校', '未改写 · 保留原文', '已审校'], 'badges');
  assert((await page.textContent('#runStatus')).includes('保留原文的 1 段未送审'), 'the status says so');
  // An answer that cannot be put back paragraph by paragraph changes nothing.
  standIn.reviewReply = { success: true, result: '只有一段。' };
  await page.click('#btnReview');
  await until(async () => (await page.textContent('#runStatus')).includes('段落数'), 'mismatch reported');
  eq(standIn.last('/api/review').body, { content: '原文一。\n\n原文三。', deai: '审文一。\n\n审文三。' }, 'the second review sends the reviewed ones');
  eq(await texts(page, '#resultView .rp-text'), ['审文一。', '原文二。', '审文三。'], 'result kept');
  await ctx.close();
});

test('review of a finished result through /api/review', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '原文一。\n原文二。');
  standIn.streamScript = [ev.final('改文一。\n\n改文二。'), DONE];
  await page.click('#btnStart');
  await until(async () => page.isEnabled('#btnReview'), 'review button');
  standIn.reviewReply = { success: false, error: '缺少内容' };
  await page.click('#btnReview');
  await until(async () => (await page.textContent('#runStatus')).includes('审校失败：缺少内容'), 'review failure');
  eq(await texts(page, '#resultView .rp-text'), ['改文一。', '改文二。'], 'result kept after a failed review');
  standIn.reviewReply = { success: true, result: '审文一。\n\n审文二。' };
  await page.click('#btnReview');
  await until(async () => (await page.textContent('#runStatus')).includes('审校完成'), 'review done');
  eq(standIn.last('/api/review').body, { content: '原文一。\n原文二。', deai: '改文一。\n\n改文二。' }, 'review request');
  eq(await texts(page, '#resultView .rp-text'), ['审文一。', '审文二。'], 'reviewed result shown');
  await ctx.close();
});

test('the end of a reviewed rewrite says what the review came to, and "已审校" stands on every path', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '甲。\n乙。');
  const status = () => page.textContent('#runStatus');
  const marks = () => page.$$eval('#resultView .rp', (ps) => ps.map((p) => (p.querySelector('.badge') || {}).textContent || ''));
  const cases = [
    { name: 'whole article, review failed', script: [ev.final('甲改。\n\n乙改。', { asked: 1, reviewed: 0, changed: 0, failed: 1, error: '没有配置审校地址' }, []), DONE],
      word: '审校失败：没有配置审校地址，结果未经审校', kind: 'warn', marks: ['', ''] },
    { name: 'whole article, reviewed', script: [ev.final('甲审。\n\n乙审。', { asked: 1, reviewed: 1, changed: 1, failed: 0 }, [0, 1]), DONE],
      word: '审校完成，已按审校修改', kind: 'ok', marks: ['已审校', '已审校'] },
    { name: 'whole article, nothing to correct', script: [ev.final('甲改。\n\n乙改。', { asked: 1, reviewed: 1, changed: 0, failed: 0 }, [0, 1]), DONE],
      word: '审校完成：没有需要修改的地方', kind: 'ok', marks: ['已审校', '已审校'] },
    { name: 'per paragraph, one review failed', script: [ev.done(0, 2, '甲。', '甲改。'), ev.done(1, 2, '乙。', '乙改。'),
      ev.update(0, 2, '甲审。', true), { event: { review: { asked: 2, reviewed: 1, changed: 1, failed: 1, error: '审校接口出错: HTTP 500' } } }, DONE],
      word: '已审校 1 段，其中 1 段按审校修改；1 段审校失败（审校接口出错: HTTP 500），保留改写稿', kind: 'warn', marks: ['已审校', ''] },
    { name: 'per paragraph, every review failed', script: [ev.done(0, 2, '甲。', '甲改。'), ev.done(1, 2, '乙。', '乙改。'),
      { event: { review: { asked: 2, reviewed: 0, changed: 0, failed: 2, error: '没有配置审校密钥' } } }, DONE],
      word: '审校失败：没有配置审校密钥，结果未经审校', kind: 'warn', marks: ['', ''] },
    // Nothing configured: the review was skipped, which is no failure.
    { name: 'whole article, nothing configured', script: [ev.final('甲改。\n\n乙改。', { asked: 1, reviewed: 0, changed: 0, failed: 0, skipped: true }, []), DONE],
      word: '未配置审校，已跳过审校', kind: 'ok', neutral: true, marks: ['', ''] },
    { name: 'per paragraph, nothing configured', script: [ev.done(0, 2, '甲。', '甲改。'), ev.done(1, 2, '乙。', '乙改。'),
      { event: { review: { asked: 2, reviewed: 0, changed: 0, failed: 0, skipped: true } } }, DONE],
      word: '未配置审校，已跳过审校', kind: 'ok', neutral: true, marks: ['', ''] },
    // A low-end machine's closing review: its final event names the
    // paragraphs that stand on the answer.
    { name: 'closing review', script: [ev.done(0, 2, '甲。', '甲改。'), ev.done(1, 2, '乙。', '乙改。'),
      ev.final('甲终审。\n\n乙改。', { asked: 1, reviewed: 1, changed: 1, failed: 0 }, [0]), DONE],
      word: '审校完成，已按审校修改', kind: 'ok', marks: ['已审校', ''] },
  ];
  // The colour of a status line of no kind.
  const neutralColour = () => page.evaluate(() => {
    const d = document.createElement('div');
    d.className = 'run-status';
    document.body.appendChild(d);
    const c = getComputedStyle(d).color;
    d.remove();
    return c;
  });
  for (const c of cases) {
    standIn.streamScript = c.script;
    await page.click('#btnStart');
    await until(async () => (await status()).includes('改写完成') && !(await page.textContent('#btnStart')).includes('取消'), c.name);
    assert((await status()).endsWith(' · ' + c.word), c.name + ': ' + await status());
    assert((await page.getAttribute('#runStatus', 'class')).includes(c.kind), c.name + ' shown as ' + c.kind);
    const note = await page.$('#runStatus .note');
    if (c.neutral) {
      assert(note, c.name + ': the remark stands apart');
      eq(await note.textContent(), ' · ' + c.word, c.name + ': the neutral remark');
      eq(await note.evaluate((e) => getComputedStyle(e).color), await neutralColour(), c.name + ': in the neutral colour');
    } else {
      assert(!note, c.name + ': no neutral remark');
    }
    eq(await marks(), c.marks, c.name + ': badges');
  }
  await page.click('#tabCompare');
  assert((await page.textContent('.cmp-row:nth-of-type(2) .cmp-cell:not(.src)')).includes('已审校'), 'the compare view says so too');
  await page.click('#tabResult');
  // Skipped: no word of a review.
  await page.check('#optSkipReview');
  standIn.streamScript = [ev.final('甲改。\n\n乙改。'), DONE];
  await page.click('#btnStart');
  await until(async () => /^改写完成 · 用时 \d\d:\d\d$/.test(await status()), 'no review word when skipped');
  // 再次审校: only the paragraphs the reviewer answered are marked.
  standIn.reviewReply = { success: true, result: '甲再审。\n\n乙改。', reviewed_paragraphs: [0], changed: true, review_error: '审校接口出错: HTTP 500' };
  await page.click('#btnReview');
  await until(async () => (await status()).includes('审校完成'), 'review done');
  eq(await marks(), ['已审校', ''], '再次审校 marks the answered paragraph only');
  assert((await status()).includes('1 段审校失败（审校接口出错: HTTP 500），保持不变'), await status());
  standIn.reviewReply = { success: true, result: '甲再审。\n\n乙改。', reviewed_paragraphs: [0, 1], changed: false };
  await page.click('#btnReview');
  await until(async () => (await status()).includes('没有需要修改的地方'), 'a review that changed nothing says so: ' + await status());
  await ctx.close();
});

// A heading is never sent for review: the service names only the paragraphs
// the reviewer answered and counts only those sent as failed.
test('再次审校: a heading the review never saw is neither marked nor a failure', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '# 标题\n乙。');
  await page.check('#optSkipReview');
  standIn.streamScript = [ev.final('# 标题\n\n乙改。'), DONE];
  await page.click('#btnStart');
  await until(async () => page.isEnabled('#btnReview'), 'review button');
  const marks = () => page.$$eval('#resultView .rp', (ps) => ps.map((p) => (p.querySelector('.badge') || {}).textContent || ''));
  standIn.reviewReply = { success: true, result: '# 标题\n\n乙审。', reviewed_paragraphs: [1], changed: true, failed: 0 };
  await page.click('#btnReview');
  await until(async () => (await page.textContent('#runStatus')).includes('审校完成'), 'review done');
  eq(await page.textContent('#runStatus'), '审校完成，结果已更新。', 'no failure for the heading');
  eq(await marks(), ['', '已审校'], 'the heading is not marked');
  eq(await texts(page, '#resultView .rp-text'), ['# 标题', '乙审。'], 'the heading as written');
  standIn.reviewReply = { success: true, result: '# 标题\n\n乙审。', reviewed_paragraphs: [1], changed: false, failed: 0 };
  await page.click('#btnReview');
  await until(async () => (await page.textContent('#runStatus')).includes('没有需要修改的地方'), 'unchanged');
  eq(await page.textContent('#runStatus'), '审校完成：没有需要修改的地方。', 'an unchanged review says so, and only so');
  await ctx.close();
});

test('a result of an earlier text says so, and a save takes the rewritten text\'s name and content', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  await ctx.addInitScript(fakeLauncher);
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await page.evaluate(() => {
    window.__answers.read_file = (p) => (p.endsWith('A.docx') ? '甲文。' : '乙文。');
    window.__answers.pick_save_path = (n) => '/home/u/' + n;
    window.__answers.save_docx = true;
  });
  await page.evaluate(() => { window.__answers.pick_files = ['/d/A.docx']; });
  await page.click('#btnOpen');
  await until(async () => (await page.inputValue('#source')) === '甲文。', 'A opened');
  standIn.streamScript = [ev.final('甲改。'), DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'A rewritten');
  eq(await page.isVisible('#staleNote'), false, 'no note while the result is the text\'s own');
  await page.evaluate(() => {
    window.__answers.pick_files = ['/d/B.docx'];
    window.__answers.read_document = (p) => ({ text: '乙文。', note: '未导入：1 个表格' });
  });
  await page.click('#btnOpen');
  await until(async () => (await page.inputValue('#source')) === '乙文。', 'B opened');
  eq(await page.textContent('#sourceNote'), '未导入：1 个表格', 'the launcher reader\'s note is shown');
  await until(async () => page.isVisible('#staleNote'), 'the old result is marked');
  assert((await page.textContent('#staleNote')).includes('「A.docx」的改写结果'), await page.textContent('#staleNote'));
  await page.screenshot({ path: path.join(ARTIFACTS, 'stale-result.png') });
  await page.click('#btnSaveDocx');
  await until(async () => (await page.evaluate(() => window.__calls)).some((c) => c[0] === 'save_docx'), 'saved');
  const calls = (await page.evaluate(() => window.__calls)).filter((c) => c[0] === 'pick_save_path' || c[0] === 'save_docx');
  eq(calls, [['pick_save_path', 'A_改写.docx'], ['save_docx', '/home/u/A_改写.docx', '甲改。']], 'the save is A\'s, under A\'s name');
  // Pasting the rewritten text back removes the note.
  await paste(page, '甲文。');
  eq(await page.isVisible('#staleNote'), false, 'the note goes with the difference');
  await ctx.close();
});

test('saving as Word asks first when the opened document held what the saved file will lack', async ({ browser, standIn }) => {
  const ctx = await browser.newContext();
  await ctx.addInitScript(fakeLauncher);
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  const lacks = '保存的 Word 文件不含原文档的 1 个表格、2 条脚注；列表编号将作为文字保存';
  await page.evaluate((lacks) => {
    window.__answers.pick_files = ['/d/报告.docx'];
    window.__answers.read_document = () => ({ text: '# 报告\n甲文。', note: '未导入：1 个表格、2 条脚注', save_note: lacks, error: '' });
    window.__answers.pick_save_path = (n) => '/home/u/' + n;
    window.__answers.save_docx = true;
    window.__answers.save_text = true;
  }, lacks);
  await page.click('#btnOpen');
  await until(async () => (await page.inputValue('#source')) === '# 报告\n甲文。', 'opened');
  standIn.streamScript = [ev.final('# 报告\n\n甲改。'), DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'rewritten');
  const saves = async () => (await page.evaluate(() => window.__calls)).filter((c) => c[0] === 'save_docx' || c[0] === 'save_text');
  await page.click('#btnSaveDocx');
  await until(async () => page.isVisible('#confirmDialog'), 'asked before the save');
  eq(await page.textContent('#confirmText'), lacks + '。仍要保存吗？', 'the question names what the file will lack');
  await page.screenshot({ path: path.join(ARTIFACTS, 'docx-save-warning.png') });
  await page.click('#confirmNo');
  await sleep(200);
  eq(await saves(), [], 'nothing saved when the writer declines');
  await page.click('#btnSaveDocx');
  await until(async () => page.isVisible('#confirmDialog'), 'asked again');
  await page.click('#confirmYes');
  await until(async () => (await saves()).length === 1, 'saved on confirmation');
  // The heading goes back as a heading: the Word file gets its mark.
  eq((await saves())[0], ['save_docx', '/home/u/报告_改写.docx', '# 报告\n\n甲改。'], 'the confirmed save');
  // A .txt loses nothing of that kind and is not asked about; it, and the
  // panel, show the heading without the import's mark.
  await page.click('#btnSaveTxt');
  await until(async () => (await saves()).length === 2, 'saved as text');
  eq(await page.isVisible('#confirmDialog'), false, 'no question for a .txt');
  eq((await saves())[1], ['save_text', '/home/u/报告_改写.txt', '报告\n\n甲改。'], 'the .txt without heading marks');
  eq(await texts(page, '#resultView .rp-text'), ['报告', '甲改。'], 'the panel without heading marks');
  await ctx.close();
});

test('a rewrite waiting for the engine says so, and the mode hint stands from the first view', async ({ browser, standIn }) => {
  standIn.status = { engineMode: 'CPU', engineWaiting: true, isModelLoaded: false, modelFile: 'x.gguf', rewriteMode: 'full' };
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await until(async () => (await page.textContent('#modeHint')) === '整篇模式：强度与严格保真不影响结果', 'mode hint before any rewrite');
  await paste(page, '甲。\n乙。');
  standIn.streamScript = [{ wait: 5000 }, ev.final('甲改。\n\n乙改。'), DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).startsWith('等待引擎加载模型… · 已用时'), 'waiting for the engine');
  eq(await page.textContent('#engineText'), '引擎加载中…', 'the badge agrees');
  standIn.status = { ...standIn.status, engineWaiting: false, isModelLoaded: true };
  await until(async () => (await page.textContent('#runStatus')).startsWith('正在改写全文 · 已用时'), 'rewriting once the engine answers', 6000);
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'done', 10000);
  await ctx.close();
});

test('a whole-article rewrite that is regenerated paragraph by paragraph says so', async ({ browser, standIn }) => {
  standIn.status = { engineMode: 'CPU', engineWaiting: false, isModelLoaded: true, modelFile: 'x.gguf', rewriteMode: 'full' };
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await paste(page, '甲。\n乙。');
  standIn.streamScript = [{ wait: 6000 }, ev.final('甲改。\n\n乙改。'), DONE];
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).startsWith('正在改写全文 · 已用时'), 'the first answer');
  standIn.status = { ...standIn.status, rewriteRegenerating: true };
  await until(async () => (await page.textContent('#runStatus')).startsWith('全文质检未通过，正在逐段重新改写 · 已用时'),
    'the regeneration is named', 5000);
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'done', 10000);
  await ctx.close();
});

// .docx fixtures made by python-docx: headings, a numbered and a bulleted
// list, a table, footnotes; and one whose text stands only in a table.
function makeDocxFixtures(dir) {
  const py = spawnSync('/usr/bin/python3', ['-c', `
import sys, docx
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
d = docx.Document()
d.add_paragraph('研究报告', style='Title')
d.add_heading('一、研究背景', level=1)
d.add_paragraph('我们进行了12次试验。')
d.add_heading('数据的来源与处理', level=2)
for t in ['收集数据', '清洗数据', '分析数据']: d.add_paragraph(t, style='List Number')
for t in ['甲方', '乙方']: d.add_paragraph(t, style='List Bullet')
p = d.add_paragraph('结论见脚注')
for i in (1, 2):
    r = OxmlElement('w:r'); f = OxmlElement('w:footnoteReference'); f.set(qn('w:id'), str(i)); r.append(f); p._p.append(r)
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = '项目'; t.cell(0, 1).text = '金额'; t.cell(1, 0).text = '设备'; t.cell(1, 1).text = '3.5万元'
d.add_table(rows=1, cols=1).cell(0, 0).text = '附表'
d.add_paragraph('最后一段。')
d.save(sys.argv[1])
e = docx.Document()
tt = e.add_table(rows=2, cols=1)
tt.cell(0, 0).text = '表格里的第一段。'; tt.cell(1, 0).text = '表格里的第二段。'
e.save(sys.argv[2])
`, path.join(dir, 'report.docx'), path.join(dir, 'framed.docx')], { encoding: 'utf8' });
  assert(py.status === 0, 'python-docx makes the fixtures: ' + py.stderr);
}

test('a .docx keeps headings, list numbers and bullets, and names what it did not import', async ({ browser, standIn }) => {
  const dir = mkdtemp('docx-shapes');
  makeDocxFixtures(dir);
  const ctx = await browser.newContext({ acceptDownloads: true });
  const page = await ctx.newPage();
  await page.goto(standIn.url);
  await page.setInputFiles('#fileInput', path.join(dir, 'report.docx'));
  await until(async () => (await page.inputValue('#source')).includes('最后一段'), 'report.docx read');
  eq((await page.inputValue('#source')).split('\n'), ['# 研究报告', '# 一、研究背景', '我们进行了12次试验。', '## 数据的来源与处理',
    '1. 收集数据', '2. 清洗数据', '3. 分析数据', '• 甲方', '• 乙方', '结论见脚注', '最后一段。'], 'paragraphs, headings marked, list labels kept');
  eq(await page.textContent('#sourceNote'), '未导入：2 个表格、2 条脚注', 'what was not imported is named');
  assert((await page.textContent('#toastText')).includes('未导入：2 个表格、2 条脚注'), 'the notice names it too');
  await page.screenshot({ path: path.join(ARTIFACTS, 'docx-notice.png') });
  // A heading of the result is a Word heading again in the saved file.
  standIn.streamScript = [ev.final('# 研究报告\n\n正文改写。\n\n## 数据的来源'), DONE];
  await page.check('#optSkipReview');
  await page.click('#btnStart');
  await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'rewritten');
  const dl = page.waitForEvent('download');
  await page.click('#btnSaveDocx');
  // The plain browser's save asks first too: the saved file lacks the tables,
  // the footnotes and the lists' own numbering.
  await until(async () => page.isVisible('#confirmDialog'), 'asked before the download');
  eq(await page.textContent('#confirmText'), '保存的 Word 文件不含原文档的 2 个表格、2 条脚注；列表编号将作为文字保存。仍要保存吗？', 'the question names them');
  await page.click('#confirmYes');
  const saved = path.join(dir, 'saved.docx');
  await (await dl).saveAs(saved);
  const py = spawnSync('/usr/bin/python3', ['-c', 'import sys,docx;print("|".join(p.style.name+":"+p.text for p in docx.Document(sys.argv[1]).paragraphs))', saved], { encoding: 'utf8' });
  eq(py.stdout.trim(), 'Heading 1:研究报告|Normal:正文改写。|Heading 2:数据的来源', 'headings saved as headings');
  await page.setInputFiles('#fileInput', path.join(dir, 'framed.docx'));
  await until(async () => (await page.inputValue('#source')) === '表格里的第一段。\n表格里的第二段。', 'a document of tables only');
  eq(await page.textContent('#sourceNote'), '表格已按段落导入', 'said so');
  await ctx.close();
});

// With the real service: whole-article mode (the default), the engine double
// answering each call after 4 s so the elapsed-time indicator and a
// mid-rewrite screenshot can be seen (a delay counted from the click, not
// from the service's start, which raced the browser's set-up).
test('real scrivd: whole-article rewrite, plain-browser save, review settings', async ({ browser }) => {
  const svc = await startScrivd({ answers: [{ when: '12次试验', delay_ms: 4000 }] });
  try {
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 770 }, acceptDownloads: true });
    const page = await ctx.newPage();
    const foreign = [];
    page.on('request', (r) => { if (!r.url().startsWith(svc.url) && !r.url().startsWith('blob:')) foreign.push(r.url()); });
    await page.goto(svc.url + '?v=' + Math.floor(Date.now() / 1000));
    // A first paragraph of two clauses: a single short sentence stays as written.
    const article = '因此我们进行了12次试验，记录了很多数据。\n\n但是结果<script>window.__pwned=1</script>非常重要。';
    await paste(page, article);
    await page.click('#btnStart');
    await until(async () => /正在改写全文 · 已用时 00:0[1-9]/.test(await page.textContent('#runStatus')), 'elapsed time while the chain runs');
    await page.screenshot({ path: path.join(ARTIFACTS, 'scrivd-running.png') });
    await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'final event', 60000);
    const shown = await texts(page, '#resultView .rp-text');
    eq(shown.length, 2, 'two paragraphs');
    assert(shown[0].includes('所以') && shown[0].includes('12'), 'the double\'s rewrite with its number: ' + shown[0]);
    eq(await page.evaluate(() => window.__pwned), undefined, 'no markup ran');
    await page.click('#tabCompare');
    assert((await page.textContent('.cmp-row:nth-of-type(3) .cmp-cell.src')).includes('<script>window.__pwned=1</script>'), 'source shows the markup as written');
    await until(async () => (await page.textContent('#engineText')).includes('引擎就绪'), 'engine loaded', 10000);
    eq(await page.textContent('#engineText'), '引擎就绪 · CPU 模式', 'engine state from /api/status');
    const dl = page.waitForEvent('download');
    await page.click('#btnSaveTxt');
    const saved = fs.readFileSync(await (await dl).path(), 'utf8');
    eq(saved, shown.join('\r\n\r\n'), 'downloaded text is the result');
    await page.screenshot({ path: path.join(ARTIFACTS, 'scrivd-finished.png') });

    await page.click('#btnSettings');
    await until(async () => (await page.getAttribute('#cfgKey', 'placeholder')) === '尚未保存密钥', 'no stored key');
    await page.fill('#cfgKey', 'sk-live-0123456789');
    await page.fill('#cfgUrl', 'https://review.example/v1/chat/completions');
    await page.click('#cfgSave');
    await until(async () => !(await page.isVisible('#settingsDialog')), 'saved');
    await page.click('#btnSettings');
    await until(async () => (await page.getAttribute('#cfgKey', 'placeholder')).includes('sk-liv...'), 'masked key from scrivd');
    eq(await page.inputValue('#cfgUrl'), 'https://review.example/v1/chat/completions', 'endpoint from scrivd');
    assert(fs.existsSync(path.join(svc.product, 'claude_config.json')), 'configuration written beside scrivd');
    eq(foreign, [], 'only the service\'s own address');
    await ctx.close();
  } finally {
    await svc.stop();
  }
});

test('real scrivd: the service going away mid-rewrite keeps the article', async ({ browser }) => {
  const svc = await startScrivd({ scenario: 'load_delay=30' });
  try {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto(svc.url);
    await paste(page, '因此第一段。\n但是第二段。');
    await page.click('#btnStart');
    await until(async () => (await page.textContent('#runStatus')).includes('已用时 00:01'), 'running');
    svc.kill();
    await until(async () => (await page.getAttribute('#runStatus', 'class')).includes('error'), 'error shown');
    assert((await page.textContent('#runStatus')).includes('原文已保留'), 'says the source is kept');
    eq(await page.inputValue('#source'), '因此第一段。\n但是第二段。', 'source intact');
    await ctx.close();
  } finally {
    await svc.stop();
  }
});

// "再次审校" against the real service: the page sends the finished result to
// /api/review, which reviews it paragraph by paragraph with the stored key at
// the stored endpoint.
test('real scrivd: 再次审校 reviews the finished result at the stored endpoint', async ({ browser }) => {
  const chat = await startChatStandin([
    '/v1/chat/completions when "结论" text "这些工作说明，这个结论站得住。"',
    '/v1/chat/completions when "试验" text "我们前后一共做了12次试验，数据都记了下来。"',
  ]);
  const svc = await startScrivd();
  try {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto(svc.url);
    await saveReviewSettings(page, 'sk-review-0123456789', chat.url('/v1/chat/completions'));
    await page.check('#optSkipReview');
    await paste(page, '因此我们进行了12次试验，记录了很多数据。\n\n通过这些试验，我们可以得出非常重要的结论。');
    await page.click('#btnStart');
    await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'rewrite done', 60000);
    eq(chat.requests().length, 0, 'the rewrite itself skipped the review');
    await page.click('#btnReview');
    await until(async () => (await page.textContent('#runStatus')).includes('审校完成'), 'review done', 60000);
    const all = (await texts(page, '#resultView .rp-text')).join('\n');
    assert(all.includes('前后一共做了') && all.includes('站得住'), 'reviewed paragraphs shown: ' + all + ' after ' + JSON.stringify(chat.requests().map((r) => JSON.parse(r.body).messages[1].content)));
    const reqs = chat.requests();
    eq(reqs.length, 2, 'one review request per paragraph');
    for (const r of reqs) {
      eq(r.headers.Authorization, 'Bearer sk-review-0123456789', 'the stored key at the stored endpoint');
      assert(JSON.parse(r.body).messages[1].content.startsWith('【原文】'), 'a review request');
    }
    assert(svc.log().includes('[review] 收到 claude_key: (空) len= 0'), 'the route logged the (empty) request key');
    await ctx.close();
  } finally {
    await svc.stop();
    chat.stop();
  }
});

// A key saved without any review address: the rewrite says it skipped the
// review; 再次审校, asked for by the writer, says the address is missing.
test('real scrivd: a review without an address is skipped at the end of the rewrite and fails 再次审校', async ({ browser }) => {
  const svc = await startScrivd();
  try {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto(svc.url);
    await saveReviewSettings(page, 'sk-review-0123456789', '');
    await paste(page, '因此我们进行了12次试验，记录了很多数据。\n\n通过这些试验，我们可以得出非常重要的结论。');
    await page.click('#btnStart');
    await until(async () => (await page.textContent('#runStatus')).includes('改写完成'), 'rewrite done', 60000);
    // Nothing to ask: the rewrite says it skipped the review, not that it failed.
    assert((await page.textContent('#runStatus')).endsWith(' · 未配置审校，已跳过审校'), await page.textContent('#runStatus'));
    eq(await page.getAttribute('#runStatus', 'class'), 'run-status ok', 'the rewrite itself succeeded');
    eq(await texts(page, '#resultView .badge'), [], 'nothing marked reviewed');
    await page.click('#btnReview');
    await until(async () => (await page.textContent('#runStatus')).includes('审校失败'), 'review failed', 60000);
    eq(await page.textContent('#runStatus'), '审校失败：没有配置审校地址。原结果保持不变。', 'the reason is the missing address');
    await ctx.close();
  } finally {
    await svc.stop();
  }
});

// Per-paragraph mode of the real service: stream, watch, cancel.
test('real scrivd: per-paragraph stream and cancel', async ({ browser }) => {
  const svc = await startScrivd({ fullModel: '0', scenario: 'piece_delay_ms=60' });
  try {
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 770 } });
    const page = await ctx.newPage();
    let rid = '';
    page.on('request', (r) => { if (r.url().endsWith('/api/rewrite/stream')) rid = JSON.parse(r.postData()).rid; });
    await page.goto(svc.url);
    const paras = ['因此我们进行了第一次试验，记录了12组数据，结果非常稳定。', '但是第二次试验的条件有所不同，我们调整了温度和压力。',
      '然而第三次试验显著提高了效率，达到了预期目标。', '通过这些试验，我们可以得出非常重要的结论。', '因此后续工作将进行更大规模的验证。'];
    await paste(page, paras.join('\n'));
    await page.click('#btnStart');
    // On a machine without a GPU a finished paragraph is post-processed at once
    // and updated, so its first sign may already be the updated text.
    await until(async () => (await page.$$('.rp.streaming, .rp.done, .rp.updated')).length > 0, 'first paragraph text', 60000);
    await page.screenshot({ path: path.join(ARTIFACTS, 'scrivd-paragraph-running.png') });
    eq(await page.textContent('#btnStart'), '取消', 'still running when cancelled');
    await page.click('#btnStart');
    await until(async () => (await page.textContent('#runStatus')).includes('已取消'), 'cancelled', 20000);
    await until(async () => svc.log().includes('[stream] 收到前端取消请求 rid= ' + rid.slice(0, 8)), 'the service saw the cancel', 5000);
    eq(await page.inputValue('#source'), paras.join('\n'), 'source intact');
    await ctx.close();
  } finally {
    await svc.stop();
  }
});

// ---------------------------------------------------------------- runner

(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // launch() gives every run a fresh, temporary profile directory.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  let failed = 0, ran = 0, skipped = 0;
  for (const [index, t] of tests.entries()) {
    if (!inPart(index) || (ONLY && !t.name.includes(ONLY))) continue;
    ran++;
    const standIn = await new StandIn().start();
    const t0 = Date.now();
    try {
      const outcome = await t.fn({ browser, standIn });
      if (typeof outcome === 'string') { skipped++; console.log('skip - ' + t.name + ': ' + outcome); }
      else console.log('ok - ' + t.name + ' (' + (Date.now() - t0) + ' ms)');
    } catch (e) {
      failed++;
      console.log('not ok - ' + t.name + '\n    ' + String(e && e.stack || e).split('\n').slice(0, 4).join('\n    '));
    } finally {
      await standIn.stop().catch(() => {});
    }
  }
  await browser.close();
  console.log((ran - failed - skipped) + ' of ' + ran + ' browser tests passed' + (skipped ? ', ' + skipped + ' skipped' : '') +
    '; screenshots in ' + ARTIFACTS);
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.error(e); process.exit(1); });
