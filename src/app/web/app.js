// The single-page interface: shell, views and live updates. No framework: views are HTML text in
// which every outside value goes through esc(), and handlers are set as element properties after
// each render (the page's policy forbids inline scripts and handler attributes).
'use strict';
(() => {
  const { t, tr, ft, LOC, fieldName, setLang, getLang } = window.WFI18N;

  // ---------- small helpers ----------
  const $ = (sel, el = document) => el.querySelector(sel);
  const $$ = (sel, el = document) => Array.from(el.querySelectorAll(sel));
  const ESCAPES = new Map([['&', '&amp;'], ['<', '&lt;'], ['>', '&gt;'], ['"', '&quot;'], ["'", '&#39;']]);
  const esc = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => ESCAPES.get(c));
  const own = (obj, key) => (obj != null && typeof key === 'string' && Object.hasOwn(obj, key) ? obj[key] : undefined);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const cap = (s) => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);
  const RUNNING = new Set(['Queued', 'Running', 'Validating']);
  const isRunning = (status) => RUNNING.has(status);

  function debounce(fn, ms) {
    let timer = 0;
    return (...args) => {
      clearTimeout(timer);
      timer = setTimeout(() => fn(...args), ms);
    };
  }

  // ---------- storage (a browser that refuses it keeps values in memory) ----------
  const memory = new Map();
  const store = {
    get(key) {
      try {
        const v = window.localStorage.getItem(key);
        if (v !== null) return v;
      } catch { /* refused: fall back to memory */ }
      return memory.has(key) ? memory.get(key) : null;
    },
    set(key, value) {
      memory.set(key, String(value));
      try {
        window.localStorage.setItem(key, String(value));
      } catch { /* refused: memory keeps it */ }
    },
  };

  // ---------- requests ----------
  class HttpError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  // raw: a file sent as it is (uploads); signal: cuts the request off.
  async function request(method, path, body, { raw, signal, onHeaders } = {}) {
    const init = { method, headers: {}, credentials: 'same-origin', signal };
    if (raw !== undefined) {
      init.body = raw;
      init.headers['Content-Type'] = 'application/octet-stream';
    } else if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
    const res = await fetch(path, init);
    if (onHeaders) onHeaders(res.headers);
    const text = await res.text();
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch {
        data = text;
      }
    }
    if (res.status < 200 || res.status > 299) {
      const msg = (data && typeof data === 'object' && typeof data.error === 'string' && data.error) ||
        (typeof data === 'string' && data) || `HTTP ${res.status}`;
      throw new HttpError(msg, res.status);
    }
    return data;
  }
  const api = {
    get: (path) => request('GET', path),
    post: (path, body) => request('POST', path, body === undefined ? {} : body),
    put: (path, body) => request('PUT', path, body === undefined ? {} : body),
    del: (path) => request('DELETE', path),
  };

  const upload = (file, signal) =>
    request('POST', `/api/uploads?name=${encodeURIComponent(file.name || 'upload.bin')}`, undefined, { raw: file, signal });

  const mediaUrl = (slug, file) => `/media/${encodeURIComponent(slug)}/${file}`;
  const encPath = (rel) => String(rel).split('/').map(encodeURIComponent).join('/');
  // A job's own prefix for the files its sandboxed frame loads without the cookie.
  const filesBaseOf = (headers) => {
    const base = headers.get('X-Wrenfold-Files');
    return base && /^\/[A-Za-z0-9/_-]*\/$/.test(base) ? base : '/';
  };
  const fileUrl = (jobId, rel, base = '/') => `${base}files/${encodeURIComponent(jobId)}/${encPath(rel)}`;

  // ---------- icons ----------
  const ICONS = new Map(Object.entries({
    plus: '<path d="M12 5v14M5 12h14"/>',
    home: '<path d="M3 11l9-8 9 8"/><path d="M5 10v10h14V10"/>',
    globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18"/>',
    image: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="M21 16l-5-5-9 9"/>',
    film: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 4v16M17 4v16M3 9h4M3 15h4M17 9h4M17 15h4"/>',
    slides: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M12 16v4M8 20h8"/>',
    history: '<path d="M3 12a9 9 0 1 0 3-6.7L3 8"/><path d="M3 3v5h5M12 7v5l3 2"/>',
    settings: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M4.2 4.2l2.1 2.1M17.7 17.7l2.1 2.1M2 12h3M19 12h3M4.2 19.8l2.1-2.1M17.7 6.3l2.1-2.1"/>',
    search: '<circle cx="11" cy="11" r="7"/><path d="M21 21l-5-5"/>',
    x: '<path d="M6 6l12 12M18 6L6 18"/>',
    chevR: '<path d="M9 6l6 6-6 6"/>',
    chevL: '<path d="M15 6l-6 6 6 6"/>',
    arrowUp: '<path d="M12 19V5M5 12l7-7 7 7"/>',
    folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
    external: '<path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
    check: '<path d="M5 12l5 5L20 7"/>',
    checkCircle: '<circle cx="12" cy="12" r="9"/><path d="M8 12l3 3 5-6"/>',
    alert: '<path d="M12 3l10 18H2z"/><path d="M12 10v4M12 17.5v.5"/>',
    alertCircle: '<circle cx="12" cy="12" r="9"/><path d="M12 8v5M12 16v.5"/>',
    terminal: '<path d="M4 17l6-6-6-6M12 19h8"/>',
    file: '<path d="M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8z"/><path d="M14 3v5h5"/>',
    sparkles: '<path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z"/>',
    play: '<path d="M7 4l13 8-13 8z"/>',
    sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>',
    moon: '<path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z"/>',
    stop: '<rect x="6" y="6" width="12" height="12" rx="1.5"/>',
    fork: '<circle cx="6" cy="5" r="2"/><circle cx="18" cy="5" r="2"/><circle cx="12" cy="19" r="2"/><path d="M6 7v1a4 4 0 0 0 4 4h4a4 4 0 0 0 4-4V7M12 12v5"/>',
    refresh: '<path d="M20 11a8 8 0 1 0-2.3 5.7"/><path d="M20 4v7h-7"/>',
    paperclip: '<path d="M21 11l-8.5 8.5a5 5 0 0 1-7-7L14 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L15 7"/>',
    shield: '<path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/>',
    cpu: '<rect x="7" y="7" width="10" height="10" rx="1"/><path d="M9 3v4M15 3v4M9 17v4M15 17v4M3 9h4M3 15h4M17 9h4M17 15h4"/>',
    key: '<circle cx="8" cy="15" r="4"/><path d="M11 12l9-9M17 6l3 3"/>',
    wrench: '<path d="M14.7 6.3a4 4 0 0 0-5.4 5.4L3 18l3 3 6.3-6.3a4 4 0 0 0 5.4-5.4l-2.5 2.5-2.8-.7-.7-2.8z"/>',
    panel: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M15 4v16"/>',
    layers: '<path d="M12 3l9 5-9 5-9-5z"/><path d="M3 13l9 5 9-5"/>',
    info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8v.5"/>',
    trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
    music: '<path d="M9 18V5l12-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="18" cy="16" r="3"/>',
    pause: '<path d="M8 5v14M16 5v14"/>',
  }));
  const icon = (name, size = 16) => `<svg class="ic" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICONS.get(name) || ICONS.get('file')}</svg>`;
  function fillIcons(root = document) {
    for (const el of $$('[data-i]', root)) {
      el.outerHTML = icon(el.getAttribute('data-i'), Number(el.getAttribute('data-size')) || 16);
    }
  }

  // ---------- fixed vocabularies ----------
  const CATEGORIES = [
    { name: 'Web', icon: 'globe', blurb: 'cat.web' },
    { name: 'Image', icon: 'image', blurb: 'cat.image' },
    { name: 'Video', icon: 'film', blurb: 'cat.video' },
    { name: 'Slides', icon: 'slides', blurb: 'cat.slides' },
  ];
  const catByName = (name) => CATEGORIES.find((c) => c.name === name);
  const PRESETS = ['safe', 'standard', 'full'];
  const AGENT_TOOLS = new Set(['claude-code', 'codex', 'agy']);
  const EFFORT_AGENTS = new Set(['codex', 'claude-code', 'agy']);
  const CLI_EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max'];
  const QUICK = [
    ['status', 'checkCircle'], ['usage', 'panel'], ['credits', 'sparkles'], ['model', 'cpu'], ['new', 'plus'],
    ['resume', 'history'], ['compact', 'layers'], ['plan', 'file'], ['settings', 'settings'], ['doctor', 'wrench'],
    ['help', 'info'],
  ];

  // ---------- client state ----------
  const S = {
    cats: [], jobs: [], runners: null, runnersAt: 0, route: '', jobEs: null, jobId: null, jobView: null,
    gallery: { q: '', tag: '', video: false }, theme: 'system', collapsed: false, askedApprovals: new Set(),
    agents: null, onTools: null, onUpdate: null, musicPick: null, update: null, version: '',
    agentListeners: new Set(), job: null, home: null, stopPreview: null, approvalToasts: new Map(),
    seedView: null, deletedJobs: new Set(),
  };

  function statusDot(status) {
    return `<span class="dot st-${esc(status)}" title="${esc(t('st.' + status))}"></span>`;
  }

  function relTime(iso) {
    const then = new Date(iso);
    const diff = (Date.now() - then.getTime()) / 1000;
    if (diff < 60) return t('time.now');
    if (diff < 3600) return t('time.min', Math.floor(diff / 60));
    if (diff < 86400) return t('time.hour', Math.floor(diff / 3600));
    return then.toLocaleDateString(LOC());
  }

  // ---------- toasts, modal, details column ----------
  function toast(message, isError = false, onClick = null, lifetime = 3800) {
    const el = document.createElement('div');
    el.className = 'toast' + (isError ? ' err' : '') + (onClick ? ' click' : '');
    el.textContent = String(message ?? '');
    if (onClick) {
      el.setAttribute('role', 'button');
      el.onclick = () => {
        el.remove();
        onClick();
      };
    }
    $('#toasts').appendChild(el);
    setTimeout(() => el.remove(), lifetime);
    return el;
  }
  const fail = (e) => toast(e && e.message ? e.message : String(e), true);

  function closeModal() {
    const holder = $('#modal');
    for (const v of $$('video, audio', holder)) v.pause();
    holder.innerHTML = '';
    holder.hidden = true;
  }

  // Opens a dialog; returns its card. `small` for confirmations.
  function openModal(html, { small = false, cls = '' } = {}) {
    closeModal();
    const holder = $('#modal');
    holder.hidden = false;
    holder.innerHTML = `<div class="mask"></div><div class="card-modal ${small ? 'small' : ''} ${cls}" role="dialog" aria-modal="true">${html}</div>`;
    fillIcons(holder);
    $('.mask', holder).onclick = closeModal;
    const card = $('.card-modal', holder);
    for (const el of $$('[data-close]', card)) el.onclick = closeModal;
    return card;
  }

  // Resolves with the value given to `answer`, or `fallback` when the dialog goes away otherwise.
  function modalAnswer(card, fallback) {
    return new Promise((resolve) => {
      let done = false;
      const finish = (v) => {
        if (done) return;
        done = true;
        obs.disconnect();
        resolve(v);
      };
      const obs = new MutationObserver(() => {
        if (!card.isConnected) finish(fallback);
      });
      obs.observe($('#modal'), { childList: true });
      card.answer = (v) => {
        finish(v);
        closeModal();
      };
    });
  }

  function setDetails(html) {
    const d = $('#details');
    d.innerHTML = html;
    fillIcons(d);
    $('#frame').setAttribute('data-details', '1');
  }
  // Hides or shows the details column and keeps what it holds.
  function showDetails(on) {
    $('#frame').setAttribute('data-details', on ? '1' : '0');
  }
  const NARROW = window.matchMedia('(max-width: 720px)');
  function clearDetails() {
    $('#details').innerHTML = '';
    $('#frame').setAttribute('data-details', '0');
  }

  // ---------- theme and language ----------
  const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function applyTheme() {
    const dark = S.theme === 'dark' || (S.theme === 'system' && darkQuery && darkQuery.matches);
    document.body.toggleAttribute('data-kzm-dark-theme', !!dark);
    const btn = $('#themeBtn');
    if (btn) btn.innerHTML = icon(dark ? 'sun' : 'moon');
    return dark;
  }

  function fillStatic() {
    document.documentElement.lang = getLang();
    for (const el of $$('[data-t]')) el.textContent = t(el.getAttribute('data-t'));
    for (const el of $$('[data-t-title]')) {
      el.title = t(el.getAttribute('data-t-title'));
      el.setAttribute('aria-label', el.title);
    }
  }

  function initialLang() {
    const stored = store.get('wf-lang');
    if (stored === 'vi' || stored === 'en') return stored;
    return String(navigator.language || '').toLowerCase().startsWith('vi') ? 'vi' : 'en';
  }

  async function changeLanguage(lang) {
    if (lang !== 'vi' && lang !== 'en') return;
    setLang(lang);
    store.set('wf-lang', lang);
    api.put('/api/preferences', { language: lang }).catch(() => {});
    fillStatic();
    // The job page is drawn afresh from its log in the new language.
    closeJobStream();
    S.job = null;
    S.jobId = null;
    render();
  }

  // ---------- runner and agent caches ----------
  async function getRunners(force = false) {
    if (!force && S.runners && Date.now() - S.runnersAt < 60000) return S.runners;
    const list = await api.get('/api/runners');
    S.runners = Array.isArray(list) ? list : [];
    S.runnersAt = Date.now();
    return S.runners;
  }

  // Installed runners for a choice list: the agent tools first, the fake runner last.
  function installedRunners(list) {
    const inst = (list || []).filter((r) => r.installed);
    return inst.filter((r) => r.name !== 'fake').concat(inst.filter((r) => r.name === 'fake'));
  }

  async function getAgents(force = false) {
    if (!force && S.agents) return S.agents;
    const list = await api.get('/api/agents' + (force ? '?refresh=true' : ''));
    S.agents = Array.isArray(list) ? list : [];
    for (const fn of Array.from(S.agentListeners)) {
      let keep;
      try {
        keep = fn(S.agents);
      } catch {
        keep = false;
      }
      if (keep === false) S.agentListeners.delete(fn);
    }
    return S.agents;
  }
  const agentFor = (name) => (S.agents || []).find((a) => a.id === name) || null;
  // A listener lives while its element is on the page.
  function onAgents(el, fn) {
    S.agentListeners.add((agents) => (el.isConnected ? fn(agents) : false));
  }

  // The default runner: the stored one when installed, else the first installed agent tool.
  function chooseRunner(list) {
    const stored = store.get('wf-runner-v2');
    if (stored && list.some((r) => r.name === stored)) return stored;
    const agent = list.find((r) => r.name !== 'fake');
    return agent ? agent.name : '';
  }

  // With no agent tool installed the choice starts empty, so the fake runner is never the default.
  function runnerOptions(list, selected) {
    const none = list.some((r) => r.name !== 'fake') ? '' : `<option value="">${esc(t('runner.none'))}</option>`;
    return none + list.map((r) => `<option value="${esc(r.name)}"${r.name === selected ? ' selected' : ''}>${esc(r.displayName || r.name)}</option>`).join('');
  }

  // ---------- navigation and recent jobs ----------
  function drawNav() {
    const route = S.route;
    const count = (name) => {
      const c = S.cats.find((x) => x.category === name);
      return c ? c.total : 0;
    };
    const item = (hash, ic, label, extra = '', active = false) =>
      `<a class="nav-item${active ? ' active' : ''}" href="#${esc(hash)}" title="${esc(label)}">${icon(ic)}<span class="lbl">${esc(label)}</span>${extra}</a>`;
    $('#nav').innerHTML = [
      item('/', 'home', t('nav.home'), '', route === '' || route === '/'),
      ...CATEGORIES.map((c) => item('/gallery/' + c.name, c.icon, c.name, `<span class="count">${count(c.name)}</span>`, route === '/gallery/' + c.name)),
      item('/music', 'music', t('nav.music'), '', route === '/music'),
      item('/history', 'history', t('nav.history'), '', route === '/history'),
    ].join('');
  }

  function deleteJob(job, button) {
    if (!window.confirm(t('chat.deleteConfirm'))) return;
    if (button) button.disabled = true;
    api.del('/api/jobs/' + encodeURIComponent(job.id)).then(() => {
      S.jobs = S.jobs.filter((j) => j.id !== job.id);
      // Its "jobs-changed" need not be read: the job is gone.
      S.deletedJobs.add(job.id);
      drawSessions();
      if (S.jobId === job.id) location.hash = '#/';
      else if (S.route === '/history') renderHistory(true);
      toast(t('chat.deleted'));
    }).catch((e) => {
      if (button) button.disabled = false;
      fail(e);
    });
  }

  function drawSessions() {
    const el = $('#sessions');
    const jobs = S.jobs.slice(0, 40);
    if (!jobs.length) {
      el.innerHTML = `<div class="empty-small">${esc(t('sessions.empty'))}</div>`;
      return;
    }
    el.innerHTML = jobs.map((j, i) => `<div class="session${j.id === S.jobId ? ' active' : ''}" data-idx="${i}" role="link" tabindex="0">
      ${statusDot(j.status)}<span class="s-title" dir="auto">${esc(j.title || j.id)}</span>
      <span class="s-time">${esc(relTime(j.createdAt))}</span>
      <button class="icon-btn s-del" title="${esc(t('chat.delete'))}" aria-label="${esc(t('chat.delete'))}"${isRunning(j.status) ? ' disabled' : ''}>${icon('trash', 14)}</button></div>`).join('');
    for (const row of $$('.session', el)) {
      const job = jobs[Number(row.dataset.idx)];
      row.onclick = () => { location.hash = '#/job/' + encodeURIComponent(job.id); };
      row.onkeydown = (e) => { if (e.key === 'Enter') row.onclick(); };
      const del = $('.s-del', row);
      del.onclick = (e) => {
        e.stopPropagation();
        deleteJob(job, del);
      };
    }
  }

  // The whole list: at start, when the global stream reconnects (events may have been missed) and
  // when a change names no job.
  const refreshJobs = debounce(async () => {
    try {
      const jobs = await api.get('/api/jobs');
      S.jobs = Array.isArray(jobs) ? jobs : [];
      drawSessions();
      if (S.route === '/history') renderHistory(true);
    } catch { /* the next event tries again */ }
  }, 250);

  // The list in the server's order: newest first, then the larger id (ids begin with their time).
  function listsBefore(a, b) {
    const ta = Date.parse(a.createdAt);
    const tb = Date.parse(b.createdAt);
    if (ta !== tb) return ta > tb;
    return a.id > b.id;
  }

  // Puts one job's fresh view into the list, in its place.
  function putJob(view) {
    if (!view || typeof view.id !== 'string') return;
    const i = S.jobs.findIndex((j) => j.id === view.id);
    if (i >= 0) S.jobs.splice(i, 1);
    let at = 0;
    while (at < S.jobs.length && listsBefore(S.jobs[at], view)) at++;
    S.jobs.splice(at, 0, view);
  }

  // "jobs-changed" names the job that changed: only that job is read again (a job that is gone
  // leaves the list). Changes within 250 ms are read together.
  const changedJobs = new Set();
  const readChangedJobs = debounce(async () => {
    const ids = [...changedJobs];
    changedJobs.clear();
    await Promise.all(ids.map(async (id) => {
      try {
        putJob(await api.get('/api/jobs/' + encodeURIComponent(id)));
      } catch (e) {
        if (e.status === 404) S.jobs = S.jobs.filter((j) => j.id !== id);
      }
    }));
    drawSessions();
    if (S.route === '/history') renderHistory(true);
  }, 250);

  function jobChanged(data) {
    let id = null;
    try {
      id = JSON.parse(data);
    } catch { /* no job named */ }
    if (typeof id !== 'string' || !id) {
      refreshJobs();
      return;
    }
    if (S.deletedJobs.has(id)) return;
    changedJobs.add(id);
    readChangedJobs();
    // The open job's head is read again too: a job that ended between its view and its stream
    // sends no further event of its own.
    if (S.job && S.job.id === id && S.job.refreshHead) S.job.refreshHead();
  }

  // ---------- routing ----------
  function parseRoute() {
    const raw = location.hash.replace(/^#/, '');
    const parts = raw.split('/').filter((p, i) => i > 0 || p !== '');
    let decoded;
    try {
      decoded = parts.map(decodeURIComponent);
    } catch {
      decoded = [];
    }
    return { raw, parts: decoded };
  }

  function render() {
    // Back to the top while the layout is still the drawn one: once the new page is written,
    // moving the scroll would make the browser lay it out then and there.
    $('#center').scrollTop = 0;
    const { raw, parts } = parseRoute();
    S.route = raw;
    const [head, arg] = parts;
    let view = renderHome;
    let param = null;
    if (head === 'gallery' && arg && catByName(arg)) {
      view = renderGallery;
      param = arg;
    } else if (head === 'new' && arg) {
      view = renderBrief;
      param = arg;
    } else if (head === 'job' && arg) {
      view = renderJob;
      param = arg;
    } else if (head === 'history' && parts.length === 1) {
      view = renderHistory;
    } else if (head === 'music' && parts.length === 1) {
      view = renderMusicPage;
    }
    if (view !== renderJob || param !== S.jobId) closeJobStream();
    if (view !== renderJob) {
      S.jobId = null;
      S.job = null;
      clearDetails();
    }
    closeModal();
    if (S.stopPreview) S.stopPreview();
    drawNav();
    drawSessions();
    view(param);
  }

  // ---------- global events ----------
  // The prefix the open job's viewer loads its files from; each run of the program makes its own.
  async function readFilesBase(J) {
    let base = null;
    try {
      await request('GET', '/api/jobs/' + encodeURIComponent(J.id), undefined,
        { onHeaders: (h) => { base = filesBaseOf(h); } });
    } catch {
      return null;
    }
    return base;
  }

  // Reads the open job's file prefix again, and redraws the viewer when it moved.
  async function followFilesBase(J) {
    const base = await readFilesBase(J);
    if (S.job !== J || !base || base === J.filesBase) return;
    J.filesBase = base;
    const ver = J.versions.find((v) => v.version === J.version);
    if (ver) drawViewer(J, ver);
  }

  // After the connection came back (the program may have restarted): everything the page shows
  // from the server is read again, and the viewer follows its job's new file prefix.
  function resync() {
    refreshJobs();
    drawUpdateNotice();
    const J = S.job;
    if (!J) return;
    if (J.refreshHead) J.refreshHead();
    followFilesBase(J);
  }

  // A stream the server refused for good: when the page's access no longer works (the program
  // restarted with a new token), the page says so and stops; otherwise it tries again. Resolves
  // to whether access is lost.
  async function accessLost() {
    let status = 0;
    try {
      status = (await fetch('/api/health', { credentials: 'same-origin' })).status;
    } catch {
      return false;
    }
    if (status !== 401 && status !== 403) return false;
    closeJobStream();
    if (S.events) S.events.close();
    if (!$('#accessLost')) {
      const el = document.createElement('div');
      el.id = 'accessLost';
      el.className = 'toast err';
      el.setAttribute('role', 'alert');
      el.innerHTML = `<b>${esc(t('conn.lostTitle'))}</b><div>${esc(t('conn.lostWhat'))}</div>`;
      $('#toasts').appendChild(el);
    }
    return true;
  }

  // Watches one event stream: after a drop, `onBack` runs once it is open again; a stream the
  // server closed is checked for lost access and otherwise opened anew with `reopen`.
  function watchStream(es, onBack, reopen) {
    let dropped = false;
    es.addEventListener('open', () => {
      if (!dropped) return;
      dropped = false;
      onBack();
    });
    es.addEventListener('error', () => {
      dropped = true;
      if (es.readyState !== EventSource.CLOSED) return;
      accessLost().then((lost) => {
        if (!lost) setTimeout(reopen, 2000);
      });
    });
  }

  function openGlobalEvents(resume = false) {
    const es = new EventSource('/api/events');
    S.events = es;
    // After a reconnect the changes made meanwhile are unknown: resync reads the whole list again.
    watchStream(es, resync, () => { if (S.events === es) openGlobalEvents(true); });
    if (resume) es.addEventListener('open', () => resync(), { once: true });
    es.addEventListener('jobs-changed', (m) => jobChanged(m.data));
    es.addEventListener('approvals-changed', () => drawApprovals());
    const agentsChanged = debounce(async () => {
      S.runners = null;
      try {
        await getAgents(true);
      } catch { /* wait for the next event */ }
    }, 150);
    es.addEventListener('agents-changed', agentsChanged);
    const toolsChanged = debounce(() => { if (S.onTools) S.onTools(); }, 120);
    es.addEventListener('tools-changed', toolsChanged);
    const updateChanged = debounce(() => {
      drawUpdateNotice();
      if (S.onUpdate) S.onUpdate();
    }, 300);
    es.addEventListener('update-changed', updateChanged);
    const skillsChanged = debounce(async () => {
      try {
        S.cats = await api.get('/api/categories');
        drawNav();
        if (S.galleryRefresh) S.galleryRefresh();
        toast(t('skills.updated'));
      } catch { /* wait for the next event */ }
    }, 500);
    es.addEventListener('skills-changed', skillsChanged);
    return es;
  }

  // ---------- start-up ----------
  function wireFrame() {
    fillIcons();
    applyTheme();
    $('#frame').setAttribute('data-sidebar-collapsed', S.collapsed ? '1' : '0');
    if (darkQuery) darkQuery.addEventListener('change', applyTheme);
    $('#themeBtn').onclick = () => {
      const dark = document.body.hasAttribute('data-kzm-dark-theme');
      S.theme = dark ? 'light' : 'dark';
      store.set('wf-theme', S.theme);
      applyTheme();
    };
    const setCollapsed = (v) => {
      S.collapsed = v;
      store.set('wf-collapsed', v ? '1' : '0');
      $('#frame').setAttribute('data-sidebar-collapsed', v ? '1' : '0');
    };
    $('#collapse').onclick = () => setCollapsed(!S.collapsed);
    $('#logoMark').onclick = () => { if (S.collapsed) setCollapsed(false); };
    $('#newBtn').onclick = () => {
      location.hash = '#/';
      setTimeout(() => { const c = $('#composer'); if (c) c.focus(); }, 50);
    };
    $('#allJobs').onclick = (e) => {
      e.preventDefault();
      location.hash = '#/history';
    };
    $('#settingsBtn').onclick = () => openSettings();
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !$('#modal').hidden) {
        closeModal();
      } else if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && (e.key === 'n' || e.key === 'N')) {
        e.preventDefault();
        $('#newBtn').click();
      } else if ((e.ctrlKey || e.metaKey) && e.key === ',') {
        e.preventDefault();
        openSettings();
      }
    });
    // A file dropped outside a drop zone must not replace the page.
    for (const type of ['dragover', 'drop']) {
      window.addEventListener(type, (e) => {
        if (!e.target.closest || !e.target.closest('.dropzone')) {
          e.preventDefault();
          if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
        }
      });
    }
  }

  async function start() {
    S.theme = ['system', 'light', 'dark'].includes(store.get('wf-theme')) ? store.get('wf-theme') : 'system';
    S.collapsed = store.get('wf-collapsed') === '1';
    setLang(initialLang());
    wireFrame();
    const [cats, jobs, health, prefs] = await Promise.all([
      api.get('/api/categories'), api.get('/api/jobs'), api.get('/api/health'),
      api.get('/api/preferences').catch(() => null),
    ]);
    if (prefs && (prefs.language === 'vi' || prefs.language === 'en') && prefs.language !== getLang()) {
      setLang(prefs.language);
      store.set('wf-lang', prefs.language);
    }
    fillStatic();
    S.cats = Array.isArray(cats) ? cats : [];
    S.jobs = Array.isArray(jobs) ? jobs : [];
    S.version = health && health.version ? health.version : '';
    $('#ver').textContent = 'v' + S.version;
    window.addEventListener('hashchange', render);
    render();
    openGlobalEvents();
    drawUpdateNotice();
    getRunners().catch(() => {});
    getAgents().catch(() => {});
  }

  // ---------- model and effort control ----------
  // Draws into `host` for one agent; host.pair() is the current {model, effort}.
  async function drawModelControl(host, agent, start, save) {
    const token = {};
    host.drawToken = token;
    host.pair = () => ({ ...current });
    let current = { model: start.model || '', effort: start.effort || '' };
    let models = [];
    try {
      const list = await api.get(`/api/agents/${encodeURIComponent(agent.id)}/models`);
      models = Array.isArray(list) ? list : [];
    } catch { /* no models: a text box */ }
    if (host.drawToken !== token || !host.isConnected) return;
    const free = agent.freeModel || !models.length;
    const levelsFor = (modelId) => {
      const m = models.find((x) => x.id === modelId);
      if (m && Array.isArray(m.efforts) && m.efforts.length) return { levels: m.efforts, def: m.defaultEffort };
      if (agent.id === 'claude-code') return { levels: CLI_EFFORTS, def: m ? m.defaultEffort : null };
      if (agent.id === 'agy' && free && modelId) return { levels: CLI_EFFORTS, def: null };
      return { levels: [], def: m ? m.defaultEffort : null };
    };
    const draw = () => {
      let modelHtml;
      if (free) {
        modelHtml = `<input class="input mc-model" value="${esc(current.model)}" placeholder="${esc(t('ag.modelPh'))}" aria-label="${esc(t('ag.model'))}">`;
      } else {
        const known = models.some((m) => m.id === current.model);
        modelHtml = `<select class="input mc-model" aria-label="${esc(t('ag.model'))}"><option value="">${esc(t('ag.modelDefault'))}</option>` +
          (current.model && !known ? `<option value="${esc(current.model)}" selected>${esc(current.model)}</option>` : '') +
          models.map((m) => `<option value="${esc(m.id)}"${m.id === current.model ? ' selected' : ''}>${esc(m.name || m.id)}</option>`).join('') + '</select>';
      }
      let effortHtml = '';
      if (EFFORT_AGENTS.has(agent.id)) {
        const { levels, def } = levelsFor(current.model);
        if (current.effort && !levels.includes(current.effort)) current.effort = '';
        const label = t('ag.effortDefault') + (def ? ` (${def})` : '');
        effortHtml = `<select class="input mc-effort" aria-label="${esc(t('ag.effort'))}"${levels.length ? '' : ` disabled title="${esc(t('ag.effortChooseModel'))}"`}>` +
          `<option value="">${esc(label)}</option>` +
          levels.map((l) => `<option value="${esc(l)}"${l === current.effort ? ' selected' : ''}>${esc(t('effort.' + l))}</option>`).join('') + '</select>';
      }
      host.innerHTML = `<div class="model-ctl">${modelHtml}${effortHtml}</div>`;
      const m = $('.mc-model', host);
      const e = $('.mc-effort', host);
      const commit = async (pair) => {
        const last = { ...current };
        for (const c of [m, e]) if (c) c.disabled = true;
        try {
          await save({ model: pair.model.trim(), effort: pair.effort });
          current = { model: pair.model.trim(), effort: pair.effort };
        } catch (err) {
          current = last;
          fail(err);
        }
        if (host.drawToken === token && host.isConnected) draw();
      };
      m.onchange = () => commit({ model: m.value, effort: '' });
      if (e) e.onchange = () => commit({ model: current.model, effort: e.value });
    };
    draw();
  }

  // The controls of a new-job form: follow the runner choice, keep the pair locally.
  async function newJobModelControl(host, runner) {
    host.innerHTML = '';
    host.pair = () => ({ model: '', effort: '' });
    host.drawToken = {};
    if (!runner) return;
    let agents;
    try {
      agents = await getAgents();
    } catch {
      return;
    }
    const agent = agents.find((a) => a.id === runner);
    if (!agent || !host.isConnected) return;
    await drawModelControl(host, agent, { model: agent.model, effort: agent.effort }, async () => {});
  }

  // ---------- slash list ----------
  function quickActions(agent) {
    const slash = Array.isArray(agent && agent.slash) ? agent.slash : [];
    const out = [];
    for (const [key, ic] of QUICK) {
      const cmd = slash.find((s) => s.key === key);
      if (!cmd) continue;
      const hint = t(`qa.${key}.h`) + (cmd.action === 'terminal' ? ' · ' + t('qa.opens') : '');
      out.push({ key, icon: ic, cmd, label: t('qa.' + key), hint });
    }
    return out;
  }

  function runQuickAction(agent, qa) {
    const name = qa.cmd.name;
    const title = `${agent.name} · ${name}`;
    const action = qa.cmd.action;
    if (action === 'new') {
      location.hash = '#/';
      setTimeout(() => { const c = $('#composer'); if (c) c.focus(); }, 80);
      toast(t('sl.newHint'));
    } else if (action === 'permissions') {
      openModal(`<h3>${esc(title)}</h3><p>${esc(t('sl.permissions'))}</p><div class="row-end"><button class="btn" data-close>${esc(t('common.close'))}</button></div>`, { small: true });
    } else if (action === 'help') {
      openModal(`<h3>${esc(t('sl.title', agent.name))}</h3><div class="qa-grid">${quickActions(agent).map((q) => `<div class="qa">${icon(q.icon)}<div><b>${esc(q.label)}</b><div class="muted">${esc(q.hint)}</div></div></div>`).join('')}</div><div class="row-end"><button class="btn" data-close>${esc(t('common.close'))}</button></div>`);
    } else if (action === 'print') {
      const card = openModal(`<h3>${esc(title)}</h3><pre class="mono out">${esc(t('common.checking'))}</pre><div class="row-end"><button class="btn" data-close>${esc(t('common.close'))}</button></div>`, { small: true });
      api.post(`/api/agents/${encodeURIComponent(agent.id)}/slash?name=${encodeURIComponent(name)}`).then((r) => {
        $('.out', card).textContent = (r && r.text) || t('sl.empty');
      }).catch((e) => { $('.out', card).textContent = e.message; });
    } else if (['login', 'logout', 'model', 'status'].includes(action)) {
      openAgentDialog(agent.id, action === 'login');
    } else {
      api.post(`/api/agents/${encodeURIComponent(agent.id)}/terminal?name=${encodeURIComponent(name)}`)
        .then(() => toast(t('sl.terminalOpened', name, agent.name))).catch(fail);
    }
  }

  // Opens a list of the runner's quick actions over a composer while its text is "/word".
  function attachSlash(textarea, runnerOf) {
    let box = null;
    let items = [];
    let mark = 0;
    let agent = null;
    const close = () => {
      if (box) box.remove();
      box = null;
    };
    const run = (i) => {
      const q = items[i];
      close();
      textarea.value = '';
      textarea.dispatchEvent(new Event('input'));
      if (q) runQuickAction(agent, q);
    };
    const draw = () => {
      if (!box) {
        box = document.createElement('div');
        box.className = 'slash-list';
        textarea.closest('.composer').appendChild(box);
      }
      const rect = textarea.getBoundingClientRect();
      box.classList.toggle('below', rect.top < 370);
      box.innerHTML = `<div class="slash-head">${esc(t('qa.title'))} · ${esc(agent.name)}</div>` +
        items.map((q, i) => `<div class="slash-item${i === mark ? ' marked' : ''}" data-i="${i}">${icon(q.icon)}<span class="mono">${esc(q.cmd.name)}</span><span>${esc(q.label)}</span><span class="muted">${esc(q.hint)}</span></div>`).join('');
      for (const el of $$('.slash-item', box)) {
        el.onmousedown = (e) => e.preventDefault();
        el.onclick = () => run(Number(el.getAttribute('data-i')));
      }
    };
    const update = async () => {
      const text = textarea.value;
      const m = /^\/(\S*)$/.exec(text);
      if (!m) return close();
      let agents;
      try {
        agents = await getAgents();
      } catch {
        return close();
      }
      if (textarea.value !== text) return;
      const runner = runnerOf();
      agent = agents.find((a) => a.id === runner) || agents[0];
      if (!agent) return close();
      const typed = m[1].toLowerCase();
      items = quickActions(agent).filter((q) => !typed || q.cmd.name.replace(/^\//, '').toLowerCase().startsWith(typed) || q.label.toLowerCase().includes(typed));
      if (!items.length) return close();
      mark = Math.min(mark, items.length - 1);
      draw();
    };
    textarea.addEventListener('input', () => { mark = 0; update(); });
    textarea.addEventListener('blur', () => setTimeout(close, 150));
    textarea.addEventListener('keydown', (e) => {
      if (!box) return;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        mark = (mark + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length;
        draw();
      } else if (e.key === 'Enter' || e.key === 'Tab') {
        run(mark);
      } else if (e.key === 'Escape') {
        close();
      } else return;
      e.preventDefault();
      e.stopImmediatePropagation();
    }, true);
  }

  // Enter sends, Shift+Enter breaks the line, nothing sends while an input method composes.
  function wireComposer(textarea, maxHeight, canSend, send) {
    const grow = () => {
      textarea.style.height = 'auto';
      textarea.style.height = Math.min(textarea.scrollHeight, maxHeight) + 'px';
    };
    textarea.addEventListener('input', grow);
    textarea.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229) return;
      e.preventDefault();
      if (canSend()) send();
    });
    // Measured with the frame's own layout, not in the middle of drawing the page.
    requestAnimationFrame(grow);
  }

  // ---------- full-access confirmation ----------
  function confirmFull() {
    const card = openModal(`<h3>${esc(t('full.title'))}</h3><div class="notice err">${t('full.body')}</div>
      <div class="row-end"><button class="btn ghost" data-close>${esc(t('common.cancel'))}</button><button class="btn danger" id="fullOk">${esc(t('full.ok'))}</button></div>`, { small: true });
    const answer = modalAnswer(card, false);
    $('#fullOk', card).onclick = () => card.answer(true);
    return answer;
  }

  // ---------- style cards ----------
  function hueOf(slug) {
    let hue = 0;
    for (const ch of String(slug)) hue = (hue * 31 + ch.codePointAt(0)) % 360;
    return hue;
  }
  function colourTile(style) {
    const h = hueOf(style.slug);
    return `<div class="tile-colour" style="background:linear-gradient(135deg,hsl(${h},52%,40%),hsl(${h + 40},58%,24%))"><span dir="auto">${esc(style.title)}</span></div>`;
  }
  const hasVideo = (s) => !!(s.media && s.media.video);

  function styleCard(s, i) {
    const pic = s.media && s.media.poster
      ? `<img loading="lazy" src="${esc(mediaUrl(s.slug, 'preview.webp'))}" alt="">` : colourTile(s);
    const badges = [];
    if (hasVideo(s)) badges.push(`<span class="badge dark">${icon('play', 12)} ${esc(ft('video'))}</span>`);
    if (s.tier === 'template' || s.tier === 'library') badges.push(`<span class="badge dark" title="${esc(t(`tier.${s.tier}.hint`))}">${esc(t('tier.' + s.tier))}</span>`);
    return `<div class="style-card" data-i="${i}" tabindex="0"><div class="pic">${pic}<div class="corner">${badges.join('')}</div></div>
      <div class="sc-body"><div class="sc-title" dir="auto">${esc(s.title)}</div><div class="sc-desc" dir="auto">${esc(s.description)}</div></div></div>`;
  }

  function wireCards(root, styles) {
    for (const card of $$('.style-card', root)) {
      const s = styles[Number(card.getAttribute('data-i'))];
      card.onclick = () => openDetail(s.slug);
      card.onkeydown = (e) => { if (e.key === 'Enter') card.onclick(); };
      if (hasVideo(s)) {
        card.onmouseenter = () => {
          const v = document.createElement('video');
          Object.assign(v, { muted: true, loop: true, autoplay: true, playsInline: true, src: mediaUrl(s.slug, 'preview.mp4') });
          v.className = 'hover-video';
          $('.pic', card).appendChild(v);
          v.play().catch(() => {});
        };
        card.onmouseleave = () => { for (const v of $$('.hover-video', card)) v.remove(); };
      }
    }
  }

  const cardsHtml = (styles) => (styles.length ? `<div class="cards">${styles.map(styleCard).join('')}</div>` : `<div class="empty">${esc(t('gallery.empty'))}</div>`);

  // ---------- home ----------
  function renderHome() {
    const token = {};
    S.home = token;
    const alive = () => S.home === token && (S.route === '' || S.route === '/') && !S.jobId;
    const center = $('#center');
    center.innerHTML = `<div class="page home">
      <div class="home-head"><span class="logo-big">${icon('sparkles', 28)}</span><h1>${esc(t('home.headline'))}</h1></div>
      <div class="composer big">
        <textarea id="composer" rows="2" dir="auto" placeholder="${esc(t('home.placeholder'))}"></textarea>
        <div class="composer-bar">
          <select id="homeRunner" class="input sm" title="${esc(ft('agentCli'))}" aria-label="${esc(ft('agentCli'))}"></select>
          <div id="homeModel" class="model-host"></div>
          <select id="homePreset" class="input sm" aria-label="${esc(t('common.permissions'))}">${PRESETS.map((p) => `<option value="${p}">${esc(t('preset.' + p))}</option>`).join('')}</select>
          <span class="grow"></span>
          <button class="btn ghost sm" id="attachBtn" title="${esc(t('home.attachTitle'))}">${icon('paperclip')} <span id="attachLbl">${esc(t('home.attach'))}</span></button>
          <input type="file" id="attachInput" multiple hidden>
          <button class="btn primary round" id="sendBtn" disabled title="${esc(t('common.send'))}" aria-label="${esc(t('common.send'))}">${icon('arrowUp')}</button>
        </div>
      </div>
      <div id="noAgent"></div>
      <div class="pills">${CATEGORIES.map((c) => `<button class="pill" data-cat="${c.name}">${icon(c.icon, 14)} ${esc(t('home.styleOf', c.name))}</button>`).join('')}</div>
      <h2>${esc(t('home.startFrom'))}</h2>
      <div class="tiles" id="tiles">${CATEGORIES.map((c) => `<div class="tile skeleton" data-cat="${c.name}"></div>`).join('')}</div>
      <div class="section-head"><h2>${esc(t('home.withVideo'))}</h2><a href="#/gallery/Video">${esc(t('common.seeAll'))} ${icon('chevR', 14)}</a></div>
      <div id="withVideo"></div>
    </div>`;
    const ta = $('#composer');
    const send = $('#sendBtn');
    const runnerSel = $('#homeRunner');
    const model = $('#homeModel');
    const uploads = [];
    const canSend = () => ta.value.trim() !== '' && !send.dataset.busy;
    ta.addEventListener('input', () => { send.disabled = !canSend(); });
    const submit = async () => {
      if (!canSend()) return;
      const preset = $('#homePreset').value;
      let confirmed = false;
      if (preset === 'full') {
        confirmed = await confirmFull();
        if (!confirmed) return;
      }
      const pair = model.pair ? model.pair() : { model: '', effort: '' };
      const body = {
        prompt: ta.value.trim(), runner: runnerSel.value, model: pair.model, effort: pair.effort, preset,
        attachments: uploads.map((u) => u.token), autoFix: true, confirmFullAccess: confirmed,
      };
      send.disabled = true;
      send.dataset.busy = '1';
      try {
        const job = await api.post('/api/jobs', body);
        putJob(job);
        // The job page starts from this answer instead of asking for the view again.
        S.seedView = job;
        location.hash = '#/job/' + encodeURIComponent(job.id);
      } catch (e) {
        fail(e);
        delete send.dataset.busy;
        send.disabled = !canSend();
      }
    };
    send.onclick = submit;
    wireComposer(ta, 240, canSend, submit);
    attachSlash(ta, () => runnerSel.value);
    $('#attachBtn').onclick = () => $('#attachInput').click();
    $('#attachInput').onchange = async (e) => {
      for (const f of Array.from(e.target.files)) {
        try {
          uploads.push(await upload(f));
        } catch (err) {
          fail(err);
        }
      }
      e.target.value = '';
      $('#attachLbl').textContent = uploads.length ? t('common.files', uploads.length) : t('home.attach');
    };
    for (const p of $$('.pills .pill', center)) p.onclick = () => { location.hash = '#/gallery/' + p.dataset.cat; };
    for (const tile of $$('.tile', center)) tile.onclick = () => { location.hash = '#/gallery/' + tile.dataset.cat; };
    fillRunnerChoice(runnerSel, model, alive);
    drawNoAgent(alive);
    onAgents($('#noAgent'), () => { if (alive()) drawNoAgent(alive); });
    fillHomeStyles(alive);
  }

  async function fillRunnerChoice(sel, modelHost, alive) {
    let list = [];
    try {
      list = installedRunners(await getRunners());
    } catch { /* a runner list that cannot be read leaves the choice empty */ }
    if (!alive()) return;
    const chosen = chooseRunner(list);
    sel.innerHTML = runnerOptions(list, chosen);
    sel.onchange = () => {
      store.set('wf-runner-v2', sel.value);
      newJobModelControl(modelHost, sel.value);
      if (sel.onRunner) sel.onRunner();
    };
    newJobModelControl(modelHost, sel.value);
    if (sel.onRunner) sel.onRunner();
  }

  async function drawNoAgent(alive) {
    let list;
    try {
      list = await getRunners();
    } catch {
      return;
    }
    const el = $('#noAgent');
    if (!alive() || !el) return;
    const any = list.some((r) => r.installed && AGENT_TOOLS.has(r.name));
    el.innerHTML = any ? '' : `<div class="notice warn">${icon('alert')}<span>${esc(t('cta.noAgent'))}</span><button class="btn sm primary" id="openAgents">${esc(t('cta.openAgents'))}</button></div>`;
    const b = $('#openAgents', el);
    if (b) b.onclick = () => openSettings('agents');
  }

  async function fillHomeStyles(alive) {
    const byCat = new Map();
    await Promise.all(CATEGORIES.map(async (c) => {
      try {
        byCat.set(c.name, await api.get('/api/skills?category=' + encodeURIComponent(c.name)));
      } catch {
        byCat.set(c.name, []);
      }
    }));
    if (!alive()) return;
    for (const c of CATEGORIES) {
      const styles = byCat.get(c.name) || [];
      const tile = $(`.tile[data-cat="${c.name}"]`);
      if (!tile) continue;
      const first = styles.find(hasVideo) || styles[0];
      const pic = first && first.media && first.media.poster
        ? `<img loading="lazy" src="${esc(mediaUrl(first.slug, 'preview.webp'))}" alt="">`
        : (first ? colourTile(first) : '<div class="tile-colour"></div>');
      tile.classList.remove('skeleton');
      tile.innerHTML = `<div class="pic">${pic}</div><div class="tile-text"><b>${icon(c.icon, 14)} ${esc(c.name)}</b><span class="muted">${esc(t('home.styles', styles.length))} · ${esc(t(c.blurb))}</span></div>`;
    }
    const pick = [...(byCat.get('Video') || []).filter(hasVideo).slice(0, 4), ...(byCat.get('Web') || []).filter(hasVideo).slice(0, 4)];
    const el = $('#withVideo');
    el.innerHTML = cardsHtml(pick);
    wireCards(el, pick);
  }

  // ---------- gallery ----------
  async function renderGallery(name) {
    const cat = catByName(name);
    const route = S.route;
    const center = $('#center');
    const g = S.gallery;
    center.innerHTML = `<div class="page"><div class="page-head"><h1>${icon(cat.icon, 22)} ${esc(cat.name)}</h1><p class="muted">${esc(t(cat.blurb))}</p></div>
      <div class="toolbar"><div class="search">${icon('search')}<input class="input" id="gSearch" placeholder="${esc(t('gallery.search'))}" value="${esc(g.q)}"></div>
      <button class="pill" id="gVideo" data-on="${g.video ? '1' : '0'}">${icon('play', 14)} ${esc(t('gallery.hasVideo'))}</button></div>
      <div class="pills" id="gTags"></div><div class="muted count-line" id="gCount"></div><div id="gList"></div></div>`;
    let styles = [];
    const draw = () => {
      const q = g.q.trim().toLowerCase();
      const shown = styles.filter((s) => (!g.tag || (s.styleTags || []).includes(g.tag)) && (!g.video || hasVideo(s)) &&
        (!q || String(s.title).toLowerCase().includes(q) || String(s.description).toLowerCase().includes(q) || String(s.slug).includes(q)));
      const tags = [...new Set(styles.flatMap((s) => s.styleTags || []))].sort();
      $('#gTags').innerHTML = tags.map((tag) => `<button class="pill sm" data-on="${tag === g.tag ? '1' : '0'}" data-tag="${esc(tag)}">${esc(tr('tag.' + tag, tag))}</button>`).join('');
      for (const p of $$('#gTags .pill')) {
        p.onclick = () => {
          g.tag = g.tag === p.dataset.tag ? '' : p.dataset.tag;
          draw();
        };
      }
      $('#gCount').textContent = t('gallery.count', shown.length, styles.length, t(cat.blurb));
      $('#gList').innerHTML = cardsHtml(shown);
      wireCards($('#gList'), shown);
    };
    const load = async () => {
      const list = await api.get('/api/skills?category=' + encodeURIComponent(name));
      if (S.route !== route) return;
      styles = Array.isArray(list) ? list : [];
      const y = center.scrollTop;
      draw();
      center.scrollTop = y;
    };
    S.galleryRefresh = () => { if (S.route === route) load().catch(() => {}); };
    const search = debounce(() => { g.q = $('#gSearch').value; draw(); }, 150);
    $('#gSearch').oninput = search;
    $('#gVideo').onclick = () => {
      g.video = !g.video;
      $('#gVideo').setAttribute('data-on', g.video ? '1' : '0');
      draw();
    };
    try {
      await load();
    } catch (e) {
      fail(e);
    }
  }

  // ---------- style detail ----------
  async function openDetail(slug) {
    let s;
    try {
      s = await api.get('/api/skills/' + encodeURIComponent(slug));
    } catch (e) {
      fail(e);
      return;
    }
    const media = s.media || {};
    const videos = media.video ? ['preview.mp4', ...(media.demos || [])] : [];
    let mediaHtml;
    if (videos.length) {
      mediaHtml = `<video id="dVideo" autoplay muted loop controls playsinline src="${esc(mediaUrl(s.slug, 'preview.mp4'))}"${media.poster ? ` poster="${esc(mediaUrl(s.slug, 'preview.webp'))}"` : ''}></video>`;
    } else if (media.poster) {
      mediaHtml = `<img src="${esc(mediaUrl(s.slug, 'preview.webp'))}" alt="">`;
    } else mediaHtml = colourTile(s);
    const list = (items) => (items && items.length ? `<ul>${items.map((x) => `<li>${esc(x)}</li>`).join('')}</ul>` : '<p class="muted">—</p>');
    const alt = (d) => {
      if (!d.required) return '';
      const key = d.kind === 'env' && d.purpose === 'image' ? 'dep.altImage' : d.kind === 'music' ? 'dep.altMusic' : d.kind === 'bash' ? 'dep.altBash' : '';
      return key ? ` · ${t('req.recBadge')}: ${t(key)}` : '';
    };
    const tier = s.tier ? `<div class="notice ${s.tier === 'rebuild' ? 'warn' : 'info'}"><div><b>${esc(t('tier.' + s.tier))}</b> ${esc(t(`tier.${s.tier}.hint`))}</div></div>` : '';
    const card = openModal(`<div class="detail">
      <div class="d-media"><div class="pic">${mediaHtml}</div>
        ${!media.video && media.videoPending ? `<p class="muted small">${esc(t('detail.videoPending'))}</p>` : ''}
        ${videos.length > 1 ? `<div class="pills"><span class="muted">${esc(t('detail.demos'))}</span>${videos.map((v, i) => `<button class="pill sm" data-v="${esc(v)}" data-on="${i === 0 ? '1' : '0'}">${esc(t('detail.demo', i + 1))}</button>`).join('')}</div>` : ''}
      </div>
      <div class="d-text"><h2 dir="auto">${esc(s.title)}</h2><p dir="auto">${esc(s.description)}</p>${tier}
        ${getLang() === 'vi' && s.contentLang !== 'vi' ? `<p class="muted small">${esc(t('detail.contentLang'))}</p>` : ''}
        <h4>${esc(t('detail.prepare'))}</h4>${(s.inputs || []).length ? `<ul>${s.inputs.map((i) => `<li>${esc(i.label || i.id)}${i.required ? ' <span class="req">*</span>' : ''}</li>`).join('')}</ul>` : '<p class="muted">—</p>'}
        <h4>${esc(t('detail.goodFit'))}</h4>${list(s.goodFit)}
        <h4>${esc(t('detail.notFor'))}</h4>${list(s.notFor)}
        <h4>${esc(t('detail.requirements'))}</h4>${list((s.dependencies || []).map((d) => (d.text || d.name) + alt(d)))}
        ${s.costWarning ? `<div class="notice warn">${icon('alert')}<span>${esc(s.costWarning)}</span></div>` : ''}
      </div></div>
      <div class="row-end"><button class="btn ghost" data-close>${esc(t('common.close'))}</button><button class="btn primary" id="dUse">${esc(t('detail.use'))}</button></div>`, { cls: 'wide' });
    for (const p of $$('[data-v]', card)) {
      p.onclick = () => {
        for (const q of $$('[data-v]', card)) q.setAttribute('data-on', q === p ? '1' : '0');
        const v = $('#dVideo', card);
        v.src = mediaUrl(s.slug, p.dataset.v);
        v.play().catch(() => {});
      };
    }
    $('#dUse', card).onclick = () => {
      closeModal();
      location.hash = '#/new/' + encodeURIComponent(s.slug);
    };
  }

  // ---------- field headings and help ----------
  const DURATION_ID = 'video_duration_seconds';
  const DURATION_ID_RE = /^(video_)?(duration|length)(_seconds)?$/;
  const DURATION_LABEL_RE = /^(?:(?:(?:target|desired|video|film) )?(?:duration|runtime)(?![\p{L}\p{N}_])|thời lượng(?![\p{L}\p{N}_])|độ dài\s+(?:video|phim)(?![\p{L}\p{N}_]))/iu;
  const OPTION_TIPS = new Set(['aspect', 'resolution', 'render', 'pages', 'format', 'narration']);

  function needsDurationField(style) {
    if (style.category !== 'Video') return false;
    const fields = [...(style.inputs || []).filter((i) => i.type !== 'files'), ...(style.options || [])];
    return !fields.some((f) => DURATION_ID_RE.test(f.id || '') || DURATION_LABEL_RE.test(f.label || ''));
  }

  const trimStops = (s) => s.replace(/[.\s]+$/, '');

  // Heading label and help text of a style input or option.
  function fieldText(field, { option = false, files = false, help = null, styleTitle = '' } = {}) {
    const raw = String(field.label || field.id || '');
    if (help) return { label: raw, help };
    const keyMatch = /^([A-Za-z][A-Za-z0-9_-]*)\s*[:(,]/.exec(raw);
    const key = keyMatch ? keyMatch[1] : null;
    const named = !key ? /^([^:;()]{2,40}):\s+([\s\S]+)$/.exec(raw) : null;
    let label;
    if (option) label = tr('opt.' + field.id, raw);
    else if (key) {
      const readable = key.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/[_-]/g, ' ');
      label = fieldName(key) || cap(readable);
    } else if (named) label = named[1].trim();
    else {
      const short = raw.replace(/^(?:optional|tuỳ chọn|tùy chọn):\s*/i, '')
        .replace(/\s*[;(][\s\S]*$/, '').replace(/\s+(?:hoặc cho phép|or permission)(?![\p{L}])[\s\S]*$/iu, '').trim();
      label = short || raw;
    }
    let text;
    if (named && !option) {
      text = cap(named[2].trim()) + (files ? ft('dropSuffix') : '');
    } else if (option) {
      text = OPTION_TIPS.has(field.id) ? ft('tip.' + field.id) : raw;
    } else if (key) {
      const k = key.toLowerCase();
      let guide = 'guideText';
      if (/(index|order|sequence)$/.test(k)) guide = 'guideIndex';
      else if (/value|amount|count|quantity|duration|threshold|percentage|precision/.test(k)) guide = 'guideNumber';
      else if (files) guide = 'guideFile';
      else if (k.endsWith('s')) guide = 'guideList';
      const rest = raw.slice(key.length).replace(/^[\s:,]+/, '');
      text = [label, ft(guide), rest].map((s) => cap(trimStops(s))).filter(Boolean).join('. ') + '.';
    } else if (label === raw) {
      text = raw + '. ' + (files ? ft('rawFiles') : ft('rawBrief', styleTitle));
    } else text = raw;
    return { label, help: text };
  }

  function fieldHead(text, required) {
    return `<div class="field-head"><span>${esc(text.label)}</span>${required ? '<span class="req">*</span>' : ''}
      <button type="button" class="help-i" aria-label="${esc(ft('helpFor', text.label))}" data-tip="${esc(text.help)}">i</button></div>`;
  }

  // ---------- uploads in a form ----------
  // One list of uploads for a form; every drop zone shows all of them.
  function uploadList(onChange) {
    const list = { items: [], busy: 0, controllers: new Set() };
    list.add = async (files) => {
      for (const f of files) {
        const ctl = new AbortController();
        list.controllers.add(ctl);
        list.busy++;
        onChange();
        try {
          list.items.push(await upload(f, ctl.signal));
        } catch (e) {
          if (e.name !== 'AbortError') fail(e);
        } finally {
          list.controllers.delete(ctl);
          list.busy--;
          onChange();
        }
      }
    };
    list.stop = () => { for (const c of list.controllers) c.abort(); };
    return list;
  }

  function wireDropZone(zone, input, add) {
    zone.onclick = () => input.click();
    zone.onkeydown = (e) => { if (e.key === 'Enter' || e.key === ' ') input.click(); };
    input.onchange = () => {
      add(Array.from(input.files));
      input.value = '';
    };
    zone.ondragover = (e) => {
      e.preventDefault();
      zone.classList.add('over');
    };
    zone.ondragleave = () => zone.classList.remove('over');
    zone.ondrop = (e) => {
      e.preventDefault();
      zone.classList.remove('over');
      if (e.dataTransfer && e.dataTransfer.files.length) add(Array.from(e.dataTransfer.files));
    };
  }

  // ---------- brief form ----------
  async function renderBrief(slug) {
    const route = S.route;
    const alive = () => S.route === route;
    let s;
    try {
      s = await api.get('/api/skills/' + encodeURIComponent(slug));
    } catch {
      toast(t('brief.notFound'), true);
      location.hash = '#/';
      return;
    }
    if (!alive()) return;
    const cat = catByName(s.category) || CATEGORIES[0];
    const storedPreset = store.get('wf-preset');
    let preset = PRESETS.includes(storedPreset) ? storedPreset : 'safe';
    const isVideo = s.category === 'Video';
    let pick = S.musicPick;
    const media = s.media || {};
    const preview = media.video
      ? `<video autoplay muted loop playsinline src="${esc(mediaUrl(s.slug, 'preview.mp4'))}"></video>`
      : media.poster ? `<img src="${esc(mediaUrl(s.slug, 'preview.webp'))}" alt="">` : colourTile(s);
    const inputsHtml = (s.inputs || []).map((inp) => {
      const files = inp.type === 'files';
      const head = fieldHead(fieldText(inp, { files, styleTitle: s.title }), inp.required);
      const name = 'in:' + inp.id;
      if (files) {
        return `<div class="field">${head}<div class="dropzone" tabindex="0" role="button">${icon('paperclip')} ${esc(t('brief.drop'))}</div>
          <input type="file" multiple hidden><div class="chips"></div></div>`;
      }
      if (inp.type === 'textarea') return `<div class="field">${head}<textarea class="input" rows="3" dir="auto" name="${esc(name)}"></textarea></div>`;
      return `<div class="field">${head}<input class="input" dir="auto" name="${esc(name)}"></div>`;
    }).join('');
    const durationHtml = needsDurationField(s)
      ? `<div class="field">${fieldHead(fieldText({ label: ft('durationLabel') }, { help: ft('durationHelp') }), false)}<input class="input" type="number" min="1" step="1" name="in:${DURATION_ID}"></div>` : '';
    const optionsHtml = (s.options || []).map((o) => `<div class="field">${fieldHead(fieldText(o, { option: true }), false)}
      <select class="input" name="${esc('opt:' + o.id)}">${(o.values || []).map((v) => `<option value="${esc(v)}"${v === o.default ? ' selected' : ''}>${esc(tr('optv.' + v, v))}</option>`).join('')}</select></div>`).join('');
    const musicNeed = (s.dependencies || []).some((d) => d.kind === 'music' && d.required);
    const center = $('#center');
    center.innerHTML = `<div class="page brief">
      <div class="brief-left">
        <div class="crumbs"><a href="#/gallery/${esc(cat.name)}">${esc(cat.name)}</a>${icon('chevR', 14)}<span dir="auto">${esc(s.title)}</span></div>
        <div class="pic">${preview}</div>
        <h1 dir="auto">${esc(s.title)}</h1><p class="muted" dir="auto">${esc(s.description)}</p>
        ${s.costWarning ? `<div class="notice warn">${icon('alert')}<span>${esc(s.costWarning)}</span></div>` : ''}
      </div>
      <form class="brief-form" id="briefForm" novalidate>
        <h2>${esc(ft('brief'))}</h2><p class="muted">${esc(t('brief.sub'))}</p>
        ${inputsHtml}${durationHtml}${optionsHtml}
        ${isVideo ? `<div class="field"><div class="field-head"><span>${esc(t('brief.music'))}</span></div>
          <div class="music-row"><span id="musicChoice"></span><button type="button" class="btn sm" id="musicPick">${icon('music', 14)} ${esc(t('brief.musicPick'))}</button></div>
          <p class="muted small">${esc(t(musicNeed ? 'brief.musicHintNeed' : 'brief.musicHint'))}</p></div>` : ''}
        <div class="field"><div class="field-head"><span>${esc(t('brief.extra'))}</span></div><textarea class="input" rows="3" dir="auto" name="prompt" placeholder="${esc(t('brief.extraPh'))}"></textarea></div>
        <div class="field"><div class="field-head"><span>${esc(ft('agentCli'))}</span></div>
          <div class="runner-row"><select class="input" id="briefRunner" aria-label="${esc(ft('agentCli'))}"></select><div id="briefModel" class="model-host"></div></div>
          <p class="muted small" id="runnerHint"></p></div>
        <div class="field"><div class="field-head"><span>${esc(t('common.permissions'))}</span></div>
          <div class="seg" id="presetSeg">${PRESETS.map((p) => `<button type="button" data-p="${p}">${esc(t('preset.' + p))}</button>`).join('')}</div>
          <p class="muted small" id="presetHint"></p></div>
        ${s.costWarning ? `<label class="check"><input type="checkbox" id="acceptCost"> ${esc(t('brief.acceptCost'))}</label>` : ''}
        <label class="check"><input type="checkbox" id="autoFix" checked> ${esc(t('brief.autofix'))}</label>
        <div class="row-end"><button type="button" class="btn" id="previewBtn">${esc(t('brief.preview'))}</button><button type="submit" class="btn primary" id="createBtn">${esc(t('brief.create'))}</button></div>
        <pre class="mono prompt-preview" id="promptPreview" hidden></pre>
      </form></div>`;
    const form = $('#briefForm');
    const uploads = uploadList(() => {
      const chips = uploads.items.map((u) => `<span class="chip">${icon('file', 12)} ${esc(u.fileName)}</span>`).join('');
      for (const c of $$('.chips', form)) c.innerHTML = chips;
    });
    for (const field of $$('.field', form)) {
      const zone = $('.dropzone', field);
      if (zone) wireDropZone(zone, $('input[type=file]', field), uploads.add);
    }
    const drawPreset = () => {
      for (const b of $$('#presetSeg button')) b.setAttribute('aria-pressed', b.dataset.p === preset ? 'true' : 'false');
      $('#presetHint').textContent = t('hint.' + preset);
    };
    for (const b of $$('#presetSeg button')) {
      b.onclick = () => {
        preset = b.dataset.p;
        store.set('wf-preset', preset);
        drawPreset();
      };
    }
    drawPreset();
    const drawMusic = () => {
      const el = $('#musicChoice');
      if (el) el.textContent = pick ? `${pick.title} · ${Math.round(pick.bpm || 0)} BPM` : t('brief.musicAuto');
    };
    drawMusic();
    const mp = $('#musicPick');
    if (mp) {
      mp.onclick = async () => {
        const answer = await openMusicPicker(pick);
        if (answer === undefined) return;
        pick = answer;
        S.musicPick = answer;
        drawMusic();
      };
    }
    const runnerSel = $('#briefRunner');
    runnerSel.onRunner = () => drawRunnerHint(s, runnerSel.value);
    fillRunnerChoice(runnerSel, $('#briefModel'), alive);
    const body = (confirmed) => {
      const inputs = {};
      const options = {};
      for (const el of $$('[name^="in:"]', form)) {
        const v = el.value.trim();
        if (v) inputs[el.name.slice(3)] = v;
      }
      for (const el of $$('[name^="opt:"]', form)) options[el.name.slice(4)] = el.value;
      const pair = $('#briefModel').pair ? $('#briefModel').pair() : { model: '', effort: '' };
      const prompt = form.elements.prompt.value.trim();
      const attachments = uploads.items.map((u) => u.token);
      if (isVideo && pick) attachments.push('music:' + pick.id);
      return {
        skill: s.slug, prompt: prompt || null, runner: runnerSel.value, model: pair.model, effort: pair.effort,
        preset, inputs, options, attachments, acceptCost: !!($('#acceptCost') && $('#acceptCost').checked),
        autoFix: $('#autoFix').checked, confirmFullAccess: confirmed,
      };
    };
    $('#previewBtn').onclick = async () => {
      try {
        const r = await api.post('/api/prompt-preview', body(false));
        const pre = $('#promptPreview');
        pre.hidden = false;
        pre.textContent = (r && r.text) || '';
      } catch (e) {
        fail(e);
      }
    };
    form.onsubmit = async (e) => {
      e.preventDefault();
      const btn = $('#createBtn');
      if (btn.disabled) return;
      let confirmed = false;
      if (preset === 'full') {
        confirmed = await confirmFull();
        if (!confirmed) return;
      }
      btn.disabled = true;
      try {
        const job = await api.post('/api/jobs', body(confirmed));
        putJob(job);
        S.seedView = job;
        location.hash = '#/job/' + encodeURIComponent(job.id);
      } catch (err) {
        fail(err);
        btn.disabled = false;
      }
    };
  }

  // A name or a word such as FAL_KEY in a dependency's text that the credential list has set.
  function dependencySatisfied(dep, setNames) {
    if (dep.name && setNames.has(dep.name)) return true;
    const words = String(dep.text || '').match(/[A-Z][A-Z0-9]*_[A-Z0-9_]{2,}/g) || [];
    return words.some((w) => setNames.has(w));
  }

  async function drawRunnerHint(style, runner) {
    const el = $('#runnerHint');
    if (!el) return;
    el.textContent = '';
    let list;
    let creds = [];
    const imageDeps = (style.dependencies || []).filter((d) => d.kind === 'env' && d.purpose === 'image' && d.required);
    try {
      list = await getRunners();
      if (imageDeps.length) creds = await api.get('/api/credentials');
    } catch {
      return;
    }
    if (!el.isConnected || $('#briefRunner').value !== runner) return;
    const r = installedRunners(list).find((x) => x.name === runner);
    let text = r ? `${r.version || ''}${r.supportsApproval ? ' ' + t('brief.asksApproval') : ''}`.trim() : t('brief.installRunner');
    const setNames = new Set((creds || []).filter((c) => c.set).map((c) => c.name));
    const codex = list.some((x) => x.name === 'codex' && x.installed);
    if (imageDeps.length && !imageDeps.some((d) => dependencySatisfied(d, setNames)) && runner !== 'codex' && codex) {
      text += ' ' + t('brief.imageCodex');
    }
    el.textContent = text;
  }

  // ---------- job page ----------
  function closeJobStream() {
    if (S.jobEs) S.jobEs.close();
    S.jobEs = null;
  }

  const EXT_ICON = new Map([
    ['png', 'image'], ['jpg', 'image'], ['jpeg', 'image'], ['webp', 'image'], ['gif', 'image'], ['svg', 'image'],
    ['mp4', 'film'], ['webm', 'film'], ['mov', 'film'], ['htm', 'globe'], ['html', 'globe'], ['pptx', 'slides'], ['pdf', 'slides'],
  ]);
  const extOf = (name) => {
    const m = /\.([A-Za-z0-9]+)$/.exec(name);
    return m ? m[1].toLowerCase() : '';
  };
  const IMAGE_EXT = new Set(['png', 'jpg', 'jpeg', 'webp', 'gif', 'svg']);
  const VIDEO_EXT = new Set(['mp4', 'webm', 'mov']);
  const HTML_EXT = new Set(['htm', 'html']);

  // The agent's own kind of tool, where it names one, decides the icon.
  const KIND_ICON = new Map([['execute', 'terminal'], ['search', 'search'], ['fetch', 'search'], ['read', 'file'], ['edit', 'file'],
    ['delete', 'file'], ['move', 'file']]);

  function toolIcon(name, kind) {
    if (kind) return KIND_ICON.get(String(kind).toLowerCase()) || 'wrench';
    const n = String(name).toLowerCase();
    if (/shell|bash|command|exec|terminal/.test(n)) return 'terminal';
    if (/search|grep|glob|find|web/.test(n)) return 'search';
    if (/write|edit|file|read|replace|list|directory/.test(n)) return 'file';
    return 'wrench';
  }

  function inputSummary(input) {
    let obj;
    try {
      obj = JSON.parse(input);
    } catch {
      return String(input ?? '').slice(0, 160);
    }
    if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) return String(input ?? '').slice(0, 160);
    for (const k of ['command', 'file_path', 'path', 'absolute_path', 'query', 'pattern', 'url', 'description']) {
      if (Object.hasOwn(obj, k) && obj[k] != null) return typeof obj[k] === 'string' ? obj[k] : JSON.stringify(obj[k]);
    }
    const keys = Object.keys(obj);
    if (!keys.length) return '';
    const v = obj[keys[0]];
    return `${keys[0]}: ${(typeof v === 'string' ? v : JSON.stringify(v)).slice(0, 120)}`;
  }

  // Paths inside the job's workspace read relative to it, as the agents' own commands do.
  function inWorkspace(J, text) {
    const ws = J.view && J.view.workspace ? String(J.view.workspace).replace(/\/+$/, '') : '';
    return ws ? String(text ?? '').split(ws + '/').join('') : String(text ?? '');
  }

  // A usage line's figures; empty when the agent reported nothing used.
  function usageText(u) {
    const parts = [];
    if (u.inputTokens || u.outputTokens || u.cacheReadTokens) {
      parts.push(`↑ ${t('job.tokens', num(u.inputTokens))}`);
      if (u.cacheReadTokens) parts.push(`${num(u.cacheReadTokens)} ${t('job.cached')}`);
      parts.push(`↓ ${t('job.tokens', num(u.outputTokens))}`);
    }
    if (u.costUsd) parts.push('$' + Number(u.costUsd).toFixed(4));
    return parts.join(' · ');
  }

  // What a permission card shows: the input as a person would write it. The stored detail keeps
  // the record writer's escapes (\u0022, \u00E1 …); parsing undoes them. A shell tool shows its
  // command, a file tool its path and the text it writes, anything else indented JSON. Text that
  // is not a JSON object is shown as it came.
  function approvalText(action, detail) {
    const raw = String(detail ?? '');
    let obj;
    try {
      obj = JSON.parse(raw);
    } catch {
      return raw;
    }
    if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) return raw;
    const name = String(action ?? '').toLowerCase();
    const str = (v) => typeof v === 'string';
    if (/bash|shell|command|exec|terminal/.test(name)) {
      if (str(obj.command)) return obj.command;
      if (Array.isArray(obj.command) && obj.command.every(str)) return obj.command.join(' ');
    }
    const path = [obj.file_path, obj.notebook_path, obj.path].find(str);
    if (path !== undefined && /write|edit|file|notebook|read|replace/.test(name)) {
      const parts = [path];
      const body = [obj.content, obj.new_source].find(str);
      if (body !== undefined) parts.push(body);
      const edits = Array.isArray(obj.edits) ? obj.edits : [obj];
      for (const e of edits) {
        if (e && str(e.old_string) && str(e.new_string)) parts.push(`${t('ap.replace')}\n${e.old_string}\n${t('ap.with')}\n${e.new_string}`);
      }
      return parts.join('\n\n');
    }
    return JSON.stringify(obj, null, 2);
  }

  // The user's words of a change request: between the server's heading and its closing anchor.
  function changeRequestText(text) {
    const head = 'Change request from the user:\n';
    const at = text.lastIndexOf(head);
    if (at < 0) return text;
    const rest = text.slice(at + head.length);
    const end = /\n\n(?:Keep|Update) the deliverables/.exec(rest);
    return end ? rest.slice(0, end.index) : rest;
  }

  function newJobState(id) {
    return {
      id, lastSeq: 0, created: null, versions: [], validated: null, textBlock: null, calls: new Map(),
      cliRow: null, cliLines: 0, turn: 0, version: null, file: null, asked: new Map(), model: null, view: null,
      // Per session, the last running totals an agent reported (some report the session's, not the turn's).
      usageKey: '', sessionUsage: new Map(),
      // One row per fact: an agent's echo of a decision drawn already, an error told twice.
      decisions: 0, lastError: null,
      filesBase: '/',
      logDrawn: false, waiting: [],
      // Whether the reader is at (or near) the chat's end, as of their last scroll: new events
      // keep such a reader at the end.
      nearEnd: true,
    };
  }

  // What the page already knows of a job: the answer to its submission (handed over by the home
  // composer) or its row in the job list. Its lastSeq says how far the stored log reaches at least.
  function knownJob(id) {
    const seed = S.seedView && S.seedView.id === id ? S.seedView : null;
    S.seedView = null;
    return { seed, known: seed || S.jobs.find((j) => j.id === id) || null };
  }

  async function renderJob(id) {
    if (S.jobId === id && S.job && S.jobEs) return;
    S.jobId = id;
    const J = newJobState(id);
    S.job = J;
    const { seed, known } = knownJob(id);
    // The stream, the stored log and the view are asked for at once: the stream replays what
    // follows the last event the page knows of, the log holds at least everything up to it, and
    // the stream's events are drawn as soon as they follow on from what is drawn.
    openJobStream(J, known && typeof known.lastSeq === 'number' ? known.lastSeq : 0);
    const logRequest = api.get(`/api/jobs/${encodeURIComponent(id)}/log`);
    logRequest.catch(() => {});
    // The view's answer also names the prefix the viewer loads this job's files from; a page that
    // starts from the submission's answer reads it on the side.
    const viewRequest = seed ? Promise.resolve(seed) : request('GET', '/api/jobs/' + encodeURIComponent(id),
      undefined, { onHeaders: (h) => { J.filesBase = filesBaseOf(h); } });
    viewRequest.catch(() => {});
    if (seed) followFilesBase(J);
    drawSessions();
    const center = $('#center');
    center.innerHTML = `<div class="job">
      <div class="job-head" id="jobHead"></div>
      <div class="chat" id="chat"></div>
      <div class="dock"><div id="approvals"></div>
        <div class="composer">
          <textarea id="followup" rows="1" dir="auto" placeholder="${esc(t('job.followupPh'))}"></textarea>
          <div class="composer-bar"><button class="btn ghost sm" id="editBrief">${icon('file', 14)} ${esc(t('edit.brief'))}</button>
            <div id="agentPill" class="agent-pill" hidden></div><span class="grow"></span>
            <button class="btn primary sm" id="sendFollowup" disabled>${esc(t('job.sendFollowup'))}</button></div>
        </div><div class="muted small" id="dockHint"></div></div></div>`;
    setDetails(`<div class="det-head"><b>${esc(t('job.results'))}</b><span class="grow"></span>
      <button class="icon-btn" id="forkBtn" title="${esc(t('job.forkTitle'))}" aria-label="${esc(t('job.forkTitle'))}">${icon('fork')}</button>
      <button class="icon-btn" id="hidePanel" title="${esc(t('job.hidePanel'))}" aria-label="${esc(t('job.hidePanel'))}">${icon('x')}</button></div>
      <div class="pills" id="versions"></div><div class="viewer" id="viewer"><div class="placeholder muted">${esc(t('job.resultsPlaceholder'))}</div></div>
      <div id="fileList"></div><div id="checks"></div><div class="small muted ws" id="jobTotal"></div><div class="mono small muted ws" id="wsPath"></div>`);
    const chat = $('#chat');
    chat.addEventListener('scroll', () => {
      J.nearEnd = chat.scrollHeight - chat.scrollTop - chat.clientHeight < 240;
    }, { passive: true });
    $('#hidePanel').onclick = () => showDetails(false);
    // On a phone the results open over the chat, so they wait for the head's results button.
    if (NARROW.matches) showDetails(false);
    $('#forkBtn').onclick = () => forkJob(J);
    const ta = $('#followup');
    const canSend = () => ta.value.trim() !== '' && J.view && !isRunning(J.view.status) && !J.sending;
    ta.addEventListener('input', () => { $('#sendFollowup').disabled = !canSend(); });
    const send = () => sendFollowup(J);
    $('#sendFollowup').onclick = send;
    wireComposer(ta, 200, canSend, send);
    attachSlash(ta, () => (J.view ? J.view.runner : ''));
    $('#editBrief').onclick = () => openEditBrief(J);
    let view;
    try {
      view = await viewRequest;
    } catch {
      if (S.job !== J) return;
      closeJobStream();
      center.innerHTML = `<div class="page"><div class="empty">${esc(t('job.notFound'))}</div></div>`;
      clearDetails();
      return;
    }
    if (S.job !== J) return;
    // A newer view from a live event's refresh stays.
    if (!J.view) {
      J.view = view;
      S.jobView = view;
    }
    drawHead(J);
    let events = [];
    let logFailed = false;
    try {
      events = await logRequest;
    } catch (e) {
      logFailed = true;
      fail(e);
    }
    if (S.job !== J) return;
    // The job may have ended between its view and its log: the head follows the log just drawn.
    let ended = null;
    const follow = (ev) => {
      drawEvent(J, ev);
      if (ev.kind === 'job/finished') ended = ev;
      else if (ev.kind === 'turn/start' || (ev.kind === 'prompt/assembled' && ev.isFollowup)) ended = null;
    };
    for (const ev of events || []) follow(ev);
    J.logDrawn = true;
    const waiting = J.waiting;
    J.waiting = [];
    for (const ev of waiting) follow(ev);
    // Without the stored log, the stream replays everything the page has not drawn.
    if (logFailed) openJobStream(J, J.lastSeq);
    if (ended && ended.status && isRunning(J.view.status)) {
      J.view = { ...J.view, status: ended.status, message: ended.message ?? null };
      S.jobView = J.view;
    }
    drawHead(J);
    scrollChat();
    // A log that went on past the view: the view is read again so the rest of the head agrees.
    if (J.lastSeq > (view.lastSeq || 0) && J.refreshHead) J.refreshHead();
    drawApprovals().then(() => { if (S.job === J) scrollChat(); });
    drawAgentPill(J);
  }

  function openJobStream(J, from) {
    closeJobStream();
    const es = new EventSource(`/api/jobs/${encodeURIComponent(J.id)}/events?from=${from}`);
    S.jobEs = es;
    // Opened anew only while the job still exists: a job deleted meanwhile ends its stream.
    const reopen = () => {
      if (S.jobEs !== es || S.job !== J) return;
      api.get('/api/jobs/' + encodeURIComponent(J.id)).then(() => {
        if (S.jobEs === es && S.job === J) openJobStream(J, J.lastSeq);
      }).catch(() => {});
    };
    watchStream(es, () => { if (J.refreshHead) J.refreshHead(); }, reopen);
    const refreshHead = debounce(async () => {
      if (S.job !== J) return;
      const at = J.lastSeq;
      try {
        const v = await api.get('/api/jobs/' + encodeURIComponent(J.id));
        // A newer event schedules its own refresh; an older answer must not undo what it drew.
        if (S.job === J && J.lastSeq === at) {
          J.view = v;
          S.jobView = v;
          drawHead(J);
        }
      } catch { /* next event */ }
    }, 200);
    es.addEventListener('ev', (m) => {
      if (S.job !== J || S.jobEs !== es) return;
      let ev;
      try {
        ev = JSON.parse(m.data);
      } catch {
        return;
      }
      // Until the stored log is drawn, only an event that follows on from what is drawn can be
      // drawn; the others wait for the log.
      if (!J.logDrawn && !(ev && ev.seq === J.lastSeq + 1)) {
        J.waiting.push(ev);
        return;
      }
      const near = J.nearEnd;
      drawEvent(J, ev);
      // The turn is over now: draw the head (no working line, follow-up allowed) without waiting
      // for the refreshed job, so the live page already matches what a reload draws.
      if (ev.kind === 'job/finished' && J.view && ev.status) {
        J.view = { ...J.view, status: ev.status };
        S.jobView = J.view;
        drawHead(J);
      }
      refreshHead();
      if (near) scrollChat();
    });
    J.refreshHead = refreshHead;
  }

  // Keeps the chat at its end, once per frame: measuring it right after drawing would make the
  // browser lay the page out for every event.
  let chatScroll = 0;
  function scrollChat() {
    if (chatScroll) return;
    chatScroll = requestAnimationFrame(() => {
      chatScroll = 0;
      const chat = $('#chat');
      if (chat) chat.scrollTop = chat.scrollHeight;
    });
  }

  function drawHead(J) {
    const v = J.view;
    const head = $('#jobHead');
    if (!head || !v) return;
    const running = isRunning(v.status);
    const stCls = v.status === 'Completed' ? 'ok' : v.status === 'Failed' ? 'err' : running ? 'run' : '';
    head.innerHTML = `${statusDot(v.status)}<h1 class="job-title" dir="auto">${esc(v.title || v.id)}</h1>
      <span class="badge ${stCls}">${esc(t('st.' + v.status))}</span><span class="badge">${esc(v.runner)}</span>
      ${v.model ? `<span class="badge">${esc(v.model)}</span>` : ''}${v.effort ? `<span class="badge">${esc(t('ag.effort'))}: ${esc(v.effort)}</span>` : ''}
      <span class="badge ${v.preset === 'Full' ? 'warn' : ''}">${esc(t('preset.' + String(v.preset).toLowerCase()))}</span>
      <span class="grow"></span>
      <button class="btn danger sm" id="stopBtn"${running ? '' : ' hidden'}>${icon('stop', 14)} ${esc(t('job.stop'))}</button>
      <button class="btn ghost sm" id="folderBtn" title="${esc(t('job.openFolder'))}">${icon('folder', 14)} ${esc(t('job.folder'))}</button>
      <button class="icon-btn" id="resultsBtn" title="${esc(t('job.results'))}" aria-label="${esc(t('job.results'))}">${icon('panel')}</button>
      <button class="icon-btn" id="delBtn" title="${esc(t('chat.delete'))}" aria-label="${esc(t('chat.delete'))}"${running ? ' disabled' : ''}>${icon('trash')}</button>`;
    $('#stopBtn').onclick = () => api.post(`/api/jobs/${encodeURIComponent(J.id)}/cancel`).catch(fail);
    $('#folderBtn').onclick = () => api.post(`/api/jobs/${encodeURIComponent(J.id)}/reveal`).catch(fail);
    $('#resultsBtn').onclick = () => showDetails($('#frame').getAttribute('data-details') !== '1');
    $('#delBtn').onclick = () => deleteJob(v, $('#delBtn'));
    $('#editBrief').disabled = running;
    const ta = $('#followup');
    $('#sendFollowup').disabled = running || !ta.value.trim() || !!J.sending;
    $('#dockHint').textContent = running ? t('job.working') : t(v.sessionId ? 'job.sameSession' : 'job.newSession');
    let working = $('#workingLine');
    if (running && !working) {
      working = document.createElement('div');
      working.id = 'workingLine';
      working.className = 'working';
      working.textContent = t('job.working');
      $('#chat').appendChild(working);
    } else if (!running && working) working.remove();
    $('#wsPath').textContent = v.workspace || '';
    const total = usageText(v);
    $('#jobTotal').textContent = total ? t('job.total', total) : '';
    // Versions the view counts but the chat has not drawn yet still bring their files.
    const waiting = $('#viewer > .placeholder.muted');
    if (waiting && !(Number(v.versions) > J.versions.length)) waiting.textContent = placeholderText(J);
    const i = S.jobs.findIndex((j) => j.id === v.id);
    if (i >= 0 && S.jobs[i].status !== v.status) {
      S.jobs[i] = v;
      drawSessions();
    }
  }

  // Appends to the chat, keeping the working line last.
  function chatAppend(html) {
    const chat = $('#chat');
    const wrap = document.createElement('div');
    wrap.innerHTML = html;
    const el = wrap.firstElementChild;
    fillIcons(wrap);
    const working = $('#workingLine');
    chat.insertBefore(el, working || null);
    return el;
  }

  function row({ ic, title, sub = '', body = null, cls = '' }) {
    const el = chatAppend(`<div class="ev-row ${cls}"><div class="ev-head">${icon(ic)}<span class="ev-title" dir="auto" title="${esc(title)}">${esc(title)}</span>
      <span class="ev-sub" dir="auto">${esc(sub)}</span>${body !== null ? `<span class="chev">${icon('chevR', 14)}</span>` : ''}</div>
      ${body !== null ? `<pre class="ev-body" hidden>${esc(body)}</pre>` : ''}</div>`);
    if (body !== null) {
      $('.ev-head', el).onclick = () => {
        const b = $('.ev-body', el);
        b.hidden = !b.hidden;
        el.classList.toggle('open', !b.hidden);
      };
    }
    return el;
  }

  function bubble(text, headText = '') {
    return chatAppend(`<div class="bubble user">${headText ? `<div class="b-head muted small">${esc(headText)}</div>` : ''}<div class="b-text" dir="auto">${esc(text)}</div></div>`);
  }

  const num = (n) => Number(n || 0).toLocaleString(LOC());

  function drawEvent(J, ev) {
    if (!ev || typeof ev.seq !== 'number' || ev.seq <= J.lastSeq) return;
    J.lastSeq = ev.seq;
    if (ev.kind !== 'assistant/text') J.textBlock = null;
    switch (ev.kind) {
      case 'job/created': {
        J.created = ev;
        const spec = ev.spec || {};
        const lines = [];
        if (spec.skill) lines.push(t('ev.style', ev.title || spec.skill));
        for (const [k, v] of Object.entries(spec.inputs || {})) lines.push(`• ${k.replace(/_/g, ' ')}: ${v}`);
        for (const [k, v] of Object.entries(spec.options || {})) lines.push(`• ${k.replace(/_/g, ' ')}: ${v}`);
        if (spec.prompt) {
          if (spec.skill) lines.push('');
          lines.push(spec.prompt);
        }
        if ((spec.attachments || []).length) lines.push(t('ev.attached', spec.attachments.length));
        bubble(lines.join('\n'), new Date(ev.ts).toLocaleString(LOC()));
        break;
      }
      case 'approval/asked':
        J.asked.set(ev.id, ev);
        break;
      case 'approval/decided': {
        J.decisions++;
        const q = J.asked.get(ev.id);
        const allowed = ev.outcome === 'AllowedOnce';
        const byKey = new Map([['request', 'ev.byRequest'], ['timeout', 'ev.byTimeout'], ['no-ui', 'ev.byNoUi'], ['job-allow', 'ev.byJobAllow']]);
        row({
          ic: allowed ? 'shield' : 'alert', title: t(allowed ? 'ev.allowed' : 'ev.denied'),
          sub: `${q ? q.action : ''} — ${t(byKey.get(ev.by) || 'ev.byYou')}`, body: q ? approvalText(q.action, q.detail) : '', cls: allowed ? '' : 'err',
        });
        break;
      }
      case 'workspace/ready':
        row({ ic: 'folder', title: t('ev.workspace'), sub: ev.skillDir ? t('ev.skillAt', ev.skillDir) : t('ev.ready') });
        break;
      case 'preflight/checked': {
        const deps = ev.dependencies || [];
        const body = deps.length ? deps.map((d) => `${d.ok ? (d.fallback ? '≈' : '✓') : d.required ? '✗' : '–'} ${d.kind}:${d.name} — ${d.detail || ''}`).join('\n') : t('ev.noDeps');
        row({ ic: ev.ok ? 'check' : 'alert', title: t('ev.preflight'), sub: ev.ok ? t('ev.depsOk', deps.length) : t('ev.depsMissing'), body, cls: ev.ok ? '' : 'err' });
        break;
      }
      case 'prompt/assembled': {
        J.turn = ev.turn;
        J.cliRow = null;
        J.decisions = 0;
        J.lastError = null;
        const text = String(ev.text || '');
        if (!ev.isFollowup) {
          row({ ic: 'file', title: t('ev.prompt'), sub: t('ev.chars', num(text.length)), body: text });
        } else if (text.includes('failed automatic validation')) {
          chatAppend(`<div class="turn-sep"><span>${esc(t('ev.turnAutofix', ev.turn))}</span></div>`);
          row({ ic: 'wrench', title: t('ev.autofixReq'), body: text });
        } else {
          chatAppend(`<div class="turn-sep"><span>${esc(t('ev.turnRefine', ev.turn))}</span></div>`);
          bubble(changeRequestText(text));
        }
        break;
      }
      case 'turn/start':
        J.model = ev.model || null;
        J.usageKey = ev.sessionId ? 's:' + ev.sessionId : 't:' + ev.turn;
        row({ ic: 'cpu', title: ev.runner, sub: t('ev.started') + (ev.model ? ' · ' + ev.model : '') });
        break;
      case 'assistant/text':
        if (ev.delta && J.textBlock) {
          J.textBlock.textContent += ev.text;
        } else {
          const el = chatAppend('<div class="bubble agent" dir="auto"></div>');
          el.textContent = ev.text || '';
          J.textBlock = ev.delta ? el : null;
        }
        break;
      case 'tool/call': {
        const el = row({ ic: toolIcon(ev.name, ev.toolKind), title: inWorkspace(J, ev.name), sub: inWorkspace(J, inputSummary(ev.input)), body: '▸ ' + (ev.input || '') });
        J.calls.set(ev.id, el);
        break;
      }
      case 'tool/result': {
        let text = ev.preview || t('ev.noOutput');
        if (ev.spillPath) text += '\n\n' + t('ev.full', ev.spillPath);
        const el = J.calls.get(ev.id);
        if (el) {
          $('.ev-body', el).textContent += '\n\n◂ ' + text;
          el.classList.add(ev.isError ? 'err' : 'ok');
        } else {
          row({ ic: 'wrench', title: t('ev.toolResult'), sub: String(ev.preview || '').slice(0, 100), body: text, cls: ev.isError ? 'err' : '' });
        }
        break;
      }
      case 'usage': {
        // Running totals of a session: the turn used what they grew by since the last ones.
        let u = ev;
        if (ev.sessionTotal) {
          const key = J.usageKey || 't:' + ev.turn;
          const last = J.sessionUsage.get(key);
          J.sessionUsage.set(key, ev);
          if (last) {
            const less = (a, b) => Math.max(0, Number(a || 0) - Number(b || 0));
            u = {
              inputTokens: less(ev.inputTokens, last.inputTokens), outputTokens: less(ev.outputTokens, last.outputTokens),
              cacheReadTokens: less(ev.cacheReadTokens, last.cacheReadTokens), costUsd: ev.costUsd == null ? null : less(ev.costUsd, last.costUsd),
            };
          }
        }
        const text = usageText(u);
        if (text) chatAppend(`<div class="usage muted small">${esc(text)}</div>`);
        break;
      }
      case 'runner/notice':
        if (ev.level === 'stderr') {
          if (!J.cliRow || !J.cliRow.isConnected) {
            J.cliRow = row({ ic: 'terminal', title: t('ev.cliLog'), sub: '', body: '' });
            J.cliLines = 0;
            $('.ev-body', J.cliRow).textContent = ev.text;
          } else $('.ev-body', J.cliRow).textContent += '\n' + ev.text;
          J.cliLines++;
          $('.ev-sub', J.cliRow).textContent = t('ev.lines', J.cliLines);
        } else if (ev.level === 'approval' && J.decisions > 0) {
          // The agent's own word on a decision already drawn from the approval.
          J.decisions--;
        } else if (ev.level === 'error' && J.lastError && J.lastError.text === ev.text && J.lastError.el.isConnected) {
          // The same error again: its row stands.
        } else {
          const el = row({ ic: ev.level === 'error' ? 'alert' : 'info', title: ev.level === 'approval' ? t('ev.permission') : ev.level, sub: ev.text, cls: ev.level === 'error' ? 'err' : '' });
          if (ev.level === 'error') J.lastError = { text: ev.text, el };
        }
        break;
      case 'guard/triggered':
        row({ ic: 'alert', title: t('ev.loopGuard'), sub: ev.detail, cls: 'err' });
        break;
      case 'retry/scheduled':
        row({ ic: 'refresh', title: t('ev.retry', ev.attempt), sub: t('ev.retryAfter', Math.round((ev.delayMs || 0) / 1000), ev.reason) });
        break;
      case 'turn/end':
        if (ev.stop !== 'Completed') {
          const title = ev.stop === 'Aborted' ? 'ev.aborted' : ev.stop === 'Timeout' ? 'ev.timeout' : 'ev.agentError';
          // The error that ended the turn was drawn already as the agent said it: this row replaces it.
          if (J.lastError && J.lastError.text === ev.message) J.lastError.el.remove();
          row({ ic: 'alert', title: t(title), sub: ev.message || '', body: ev.message || '', cls: 'err' });
          if (ev.error === 'NotLoggedIn' || ev.error === 'NotInstalled') agentHelp(J, ev.error);
        }
        break;
      case 'artifact/validated': {
        J.validated = ev;
        const lines = (ev.artifacts || []).map((a) => `${(a.problems || []).length ? '✗' : '✓'} ${a.path} · ${a.type}${(a.problems || []).length ? ' — ' + a.problems.join('; ') : ''}`);
        if (ev.manifestNotes) lines.push('', t('ev.agentNotes', ev.manifestNotes));
        row({ ic: ev.ok ? 'check' : 'alert', title: t('ev.validation'), sub: t(ev.ok ? 'ev.pass' : 'ev.fail'), body: lines.join('\n'), cls: ev.ok ? 'ok' : 'err' });
        drawChecks(J);
        break;
      }
      case 'version/saved':
        J.versions.push(ev);
        row({ ic: 'layers', title: t('ev.version', ev.version), sub: t('common.files', shownFiles(ev.files).length) });
        J.version = ev.version;
        drawVersions(J);
        break;
      case 'job/finished': {
        const ok = ev.status === 'Completed';
        const neutral = ev.status === 'Cancelled';
        chatAppend(`<div class="finished ${ok ? 'ok' : neutral ? '' : 'err'}">${icon(ok ? 'checkCircle' : neutral ? 'info' : 'alertCircle')}<div><b>${esc(t('st.' + ev.status))}</b>${ev.message ? `<div class="b-text" dir="auto">${esc(ev.message)}</div>` : ''}</div></div>`);
        break;
      }
      default:
        break;
    }
  }

  // ---------- versions, files, viewer ----------
  function drawVersions(J) {
    const el = $('#versions');
    if (!el) return;
    el.innerHTML = J.versions.map((v) => `<button class="pill sm" data-v="${v.version}" data-on="${v.version === J.version ? '1' : '0'}">v${v.version}</button>`).join('');
    for (const p of $$('[data-v]', el)) {
      p.onclick = () => {
        J.version = Number(p.dataset.v);
        drawVersions(J);
      };
    }
    drawFiles(J);
  }

  function factsFor(J, file) {
    if (!J.validated) return null;
    return (J.validated.artifacts || []).find((a) => String(a.path).replace(/^output\//, '') === file) || null;
  }

  // The files a version shows: its manifest is the agent's notes, not a result.
  const shownFiles = (files) => (files || []).filter((f) => f !== 'manifest.json');

  // Until a file is shown: results to come, or, once the job is over, none.
  const placeholderText = (J) => t(J.view && !isRunning(J.view.status) ? 'job.noResults' : 'job.resultsPlaceholder');

  function chooseFile(J, files) {
    if (J.file && files.includes(J.file)) return J.file;
    const cat = J.view && J.view.category;
    const by = (set) => files.find((f) => set.has(extOf(f)));
    if (cat === 'Video') {
      const v = by(VIDEO_EXT);
      if (v) return v;
    }
    if (cat !== 'Image') {
      const idx = files.find((f) => /(^|\/)index\.html?$/i.test(f));
      if (idx) return idx;
    }
    return by(IMAGE_EXT) || by(HTML_EXT) || by(new Set(['mp4', 'webm'])) || by(new Set(['pdf'])) || files[0] || null;
  }

  function drawFiles(J) {
    const ver = J.versions.find((v) => v.version === J.version);
    const list = $('#fileList');
    if (!ver || !list) return;
    const files = shownFiles(ver.files);
    J.file = chooseFile(J, files);
    list.innerHTML = `<div class="file-list">${files.map((f, i) => {
      const a = factsFor(J, f);
      const facts = [];
      if (a) {
        if (extOf(f) === 'pptx' && a.width) facts.push(t('job.slides', a.width));
        else if (a.width) facts.push(`${a.width}×${a.height}`);
        if (a.durationSeconds) facts.push(Number(a.durationSeconds).toFixed(1) + 's');
      }
      return `<div class="file-row${f === J.file ? ' active' : ''}" data-i="${i}">${icon(EXT_ICON.get(extOf(f)) || 'file')}<span class="f-name" dir="auto">${esc(f)}</span>
        <span class="muted small">${esc(facts.join(' · '))}</span><button class="icon-btn f-open" title="${esc(t('job.openDefault'))}" aria-label="${esc(t('job.openDefault'))}">${icon('external', 14)}</button></div>`;
    }).join('')}</div>`;
    for (const r of $$('.file-row', list)) {
      const f = files[Number(r.dataset.i)];
      r.onclick = () => {
        J.file = f;
        drawFiles(J);
      };
      $('.f-open', r).onclick = (e) => {
        e.stopPropagation();
        openJobFile(J, ver, f);
      };
    }
    drawViewer(J, ver);
  }

  function openJobFile(J, ver, f) {
    api.post(`/api/jobs/${encodeURIComponent(J.id)}/open?path=${encodeURIComponent(ver.path + '/' + f)}`).catch(fail);
  }

  function drawViewer(J, ver) {
    const el = $('#viewer');
    const f = J.file;
    if (!el) return;
    if (!f) {
      el.innerHTML = `<div class="placeholder muted">${esc(placeholderText(J))}</div>`;
      return;
    }
    const ext = extOf(f);
    const rel = ver.path + '/' + f;
    // The frame has an origin of its own, so it loads from the prefix that needs no cookie.
    const frameSrc = fileUrl(J.id, rel, J.filesBase || '/');
    const src = fileUrl(J.id, rel);
    if (HTML_EXT.has(ext)) {
      el.innerHTML = `<iframe sandbox="allow-scripts allow-popups allow-forms" src="${esc(frameSrc)}" title="${esc(f)}"></iframe>`;
    } else if (IMAGE_EXT.has(ext)) {
      el.innerHTML = `<img src="${esc(src)}" alt="${esc(f)}">`;
    } else if (VIDEO_EXT.has(ext)) {
      el.innerHTML = `<video controls playsinline src="${esc(src)}"></video>`;
    } else {
      // Everything else, PDF included: job files are served under a sandbox policy, in which the
      // browser's PDF viewer does not run.
      el.innerHTML = openInApp(f);
    }
    const b = $('.open-app', el);
    if (b) b.onclick = () => openJobFile(J, ver, f);
  }
  const openInApp = (f) => `<div class="placeholder">${icon('file', 28)}<div>${esc(f)}</div><button class="btn sm open-app">${icon('external', 14)} ${esc(t('job.openApp'))}</button></div>`;

  function drawChecks(J) {
    const el = $('#checks');
    const v = J.validated;
    if (!el || !v) return;
    el.innerHTML = `<h4>${esc(t('job.checks'))}</h4><ul class="checklist">${(v.artifacts || []).map((a) => {
      const bad = (a.problems || []).length;
      return `<li class="${bad ? 'err' : 'ok'}">${icon(bad ? 'x' : 'check', 14)} <span class="mono small">${esc(a.path)}</span>${bad ? ` <span class="small">${esc(a.problems.join('; '))}</span>` : ''}</li>`;
    }).join('')}</ul>${v.manifestNotes ? `<p class="small muted">${esc(t('job.notes', v.manifestNotes))}</p>` : ''}`;
  }

  // ---------- job actions ----------
  async function forkJob(J) {
    if (J.version == null) {
      toast(t('job.noVersion'));
      return;
    }
    try {
      const v = await api.post(`/api/jobs/${encodeURIComponent(J.id)}/fork?version=${J.version}`);
      toast(t('job.forked', J.version));
      putJob(v);
      S.seedView = v;
      location.hash = '#/job/' + encodeURIComponent(v.id);
    } catch (e) {
      fail(e);
    }
  }

  async function sendFollowup(J) {
    const ta = $('#followup');
    const text = ta.value.trim();
    if (!text || !J.view || isRunning(J.view.status) || J.sending) return;
    let confirmed = false;
    if (J.view.preset === 'Full') {
      confirmed = await confirmFull();
      if (!confirmed) return;
    }
    J.sending = true;
    $('#sendFollowup').disabled = true;
    try {
      const v = await api.post(`/api/jobs/${encodeURIComponent(J.id)}/followup`, { message: text, confirmFullAccess: confirmed });
      ta.value = '';
      ta.dispatchEvent(new Event('input'));
      if (S.job === J && v) {
        J.view = v;
        drawHead(J);
      }
    } catch (e) {
      fail(e);
    } finally {
      J.sending = false;
      if (S.job === J) drawHead(J);
    }
  }

  // ---------- approvals ----------
  async function drawApprovals() {
    let list = [];
    try {
      const got = await api.get('/api/approvals');
      list = Array.isArray(got) ? got : [];
    } catch { /* none */ }
    for (const a of list) {
      if (a.jobId !== S.jobId && !S.askedApprovals.has(a.id)) {
        S.askedApprovals.add(a.id);
        S.approvalToasts.set(a.id, toast(t('ap.elsewhere', a.action), false, () => { location.hash = '#/job/' + encodeURIComponent(a.jobId); }, 20000));
      }
    }
    // A request answered (here, in its job or anywhere) takes its announcement with it.
    for (const [id, el] of S.approvalToasts) {
      if (!list.some((a) => a.id === id)) {
        el.remove();
        S.approvalToasts.delete(id);
      }
    }
    const el = $('#approvals');
    if (!el || !S.jobId) return;
    const mine = list.filter((a) => a.jobId === S.jobId);
    for (const a of mine) S.askedApprovals.add(a.id);
    el.innerHTML = mine.map((a, i) => `<div class="approval" data-i="${i}"><div class="ap-title">${icon('shield')} ${esc(t('ap.asks', a.action))}</div>
      <pre class="mono small">${esc(approvalText(a.action, a.detail))}</pre><div class="row-end">
      <button class="btn sm" data-a="deny">${esc(t('ap.deny'))}</button>
      <button class="btn sm" data-a="all" title="${esc(t('ap.allowAllHint'))}">${esc(t('ap.allowAll'))}</button>
      <button class="btn sm primary" data-a="once">${esc(t('ap.allow'))}</button></div></div>`).join('');
    const answers = new Map([['deny', { allow: false, always: false }], ['all', { allow: true, always: true }], ['once', { allow: true, always: false }]]);
    for (const box of $$('.approval', el)) {
      const a = mine[Number(box.dataset.i)];
      for (const b of $$('[data-a]', box)) {
        b.onclick = async () => {
          for (const x of $$('button', el)) x.disabled = true;
          try {
            await api.post('/api/approvals/' + encodeURIComponent(a.id), answers.get(b.dataset.a));
          } catch (e) {
            fail(e);
          }
          drawApprovals();
        };
      }
    }
  }

  // ---------- agent help after a sign-in or install failure ----------
  // The status the page knew at the failure may say "signed in" and still be refused (an API key
  // that the service turned down): only a status that changed since counts as mended.
  function agentHelp(J, error) {
    const panel = chatAppend('<div class="agent-help notice warn"></div>');
    const runner = J.view ? J.view.runner : '';
    const standing = (a) => JSON.stringify(a ? [a.installed, a.login, a.account, a.version] : null);
    let atFailure = null;
    const draw = (agents) => {
      const a = (agents || []).find((x) => x.id === runner);
      const name = a ? a.name : runner;
      if (atFailure === null && agents) atFailure = standing(a);
      const changed = atFailure !== null && standing(a) !== atFailure;
      const fixed = a && changed && (error === 'NotInstalled' ? a.installed : a.installed && a.login === 'in');
      if (fixed) {
        panel.innerHTML = `${icon('checkCircle')}<span>${esc(t('cta.fixed', name))}</span>`;
        panel.className = 'agent-help notice info';
        return false;
      }
      if (error === 'NotInstalled') {
        panel.innerHTML = `${icon('alert')}<span>${esc(t('cta.notInstalled', name))}</span>
          <button class="btn sm primary">${esc(t('cta.openAgents'))}</button>`;
        $('button', panel).onclick = () => openSettings('agents');
        return true;
      }
      // Signed in again through the tool, or a new key: both ways are offered.
      panel.innerHTML = `${icon('alert')}<span>${esc(t('cta.notLoggedIn', name))}</span>
        <div class="row"><button class="btn sm primary" data-help="signin">${esc(t('ag.signin'))}</button>
        <button class="btn sm" data-help="keys">${esc(t('set.keys'))}</button></div>`;
      $('[data-help="signin"]', panel).onclick = () => openAgentDialog(runner, true);
      $('[data-help="keys"]', panel).onclick = () => openSettings('keys');
      return true;
    };
    draw(S.agents);
    onAgents(panel, draw);
    getAgents().catch(() => {});
  }

  // ---------- agent pill ----------
  async function drawAgentPill(J) {
    const pill = $('#agentPill');
    let runners;
    let agents;
    try {
      [runners, agents] = await Promise.all([getRunners(), getAgents()]);
    } catch {
      return;
    }
    if (!pill || !pill.isConnected || S.job !== J) return;
    const v = J.view;
    const inst = installedRunners(runners);
    const list = inst.some((r) => r.name === v.runner) ? inst : [{ name: v.runner, displayName: v.runner }, ...inst];
    pill.hidden = false;
    pill.innerHTML = `<details><summary>${icon('cpu', 14)} <span>${esc(v.runner)}${v.model ? ' · ' + esc(v.model) : ''}</span></summary>
      <div class="pill-body"><label class="small muted">${esc(t('ag.agent'))}</label><select class="input sm" id="pillRunner">${runnerOptions(list, v.runner)}</select>
      <div id="pillModel" class="model-host"></div></div></details>`;
    const sel = $('#pillRunner', pill);
    const agent = agents.find((a) => a.id === v.runner);
    const host = $('#pillModel', pill);
    if (agent && agent.installed) {
      drawModelControl(host, agent, { model: v.model, effort: v.effort }, async (pair) => {
        const nv = await api.post(`/api/jobs/${encodeURIComponent(J.id)}/model`, pair);
        J.view = nv;
        drawHead(J);
        toast(t('job.modelSettingsSaved'));
      });
    }
    sel.onchange = async () => {
      const runner = sel.value;
      const a = agents.find((x) => x.id === runner);
      const url = `/api/jobs/${encodeURIComponent(J.id)}/model`;
      try {
        let nv;
        try {
          nv = await api.post(url, { runner, model: (a && a.model) || '', effort: (a && a.effort) || '' });
        } catch {
          nv = await api.post(url, { runner, model: '', effort: '' });
        }
        J.view = nv;
        drawHead(J);
        toast(t('job.agentSwitched', a ? a.name : runner));
        drawAgentPill(J);
      } catch (e) {
        sel.value = v.runner;
        fail(e);
      }
    };
  }

  // ---------- edit brief ----------
  async function openEditBrief(J) {
    let brief;
    let style = null;
    try {
      brief = await api.get(`/api/jobs/${encodeURIComponent(J.id)}/brief`);
      const slug = J.view && J.view.skill;
      if (slug) style = await api.get('/api/skills/' + encodeURIComponent(slug));
    } catch (e) {
      fail(e);
      return;
    }
    if (S.job !== J || !J.view || isRunning(J.view.status)) return;
    const inputs = brief.inputs || {};
    const options = brief.options || {};
    const textFields = style ? (style.inputs || []).filter((i) => i.type !== 'files') : [];
    const fileNames = style ? (style.inputs || []).filter((i) => i.type === 'files').map((i) => String(i.label || i.id).replace(/\s*[;(][\s\S]*$/, '')) : [];
    const full = J.view.preset === 'Full';
    const fieldsHtml = textFields.map((f) => `<div class="field">${fieldHead(fieldText(f, { styleTitle: style.title }), f.required)}
      <textarea class="input" rows="2" dir="auto" data-in="${esc(f.id)}">${esc(own(inputs, f.id) ?? '')}</textarea></div>`).join('') +
      (style && needsDurationField(style) ? `<div class="field">${fieldHead(fieldText({ label: ft('durationLabel') }, { help: ft('durationHelp') }), false)}
      <input class="input" type="number" min="1" step="1" data-in="${DURATION_ID}" value="${esc(own(inputs, DURATION_ID) ?? '')}"></div>` : '') +
      (style ? (style.options || []).map((o) => {
        const cur = own(options, o.id) ?? o.default;
        return `<div class="field">${fieldHead(fieldText(o, { option: true }), false)}<select class="input" data-opt="${esc(o.id)}">${(o.values || []).map((v) => `<option value="${esc(v)}"${v === cur ? ' selected' : ''}>${esc(tr('optv.' + v, v))}</option>`).join('')}</select></div>`;
      }).join('') : '');
    const card = openModal(`<h3>${icon('file')} ${esc(t('edit.brief'))}</h3>
      ${style ? `<div class="muted">${icon(catByName(style.category) ? catByName(style.category).icon : 'file', 14)} ${esc(style.title)}</div>` : ''}
      <form id="editForm" class="edit-form" novalidate>${fieldsHtml}
        <div class="field">${fieldHead(fieldText({ label: t('brief.extra') }, { help: t('edit.extraHelp') }), false)}<textarea class="input" rows="3" dir="auto" id="editPrompt">${esc(brief.prompt || '')}</textarea></div>
        <div class="field">${fieldHead(fieldText({ label: t('edit.files') }, { help: fileNames.length ? t('edit.filesFor', fileNames.join('; ')) : t('edit.paste') }), false)}
          <div class="dropzone" tabindex="0" role="button">${icon('paperclip')} ${esc(t('brief.drop'))}</div><input type="file" multiple hidden>
          <p class="muted small">${esc(t('edit.paste'))}</p><div class="chips" id="editChips"></div></div>
        ${full ? `<div class="notice warn"><div>${t('full.body')}</div></div><label class="check"><input type="checkbox" id="editFull" required> ${esc(t('full.ok'))}</label>` : ''}
        <div class="row-end"><button type="button" class="btn ghost" data-close>${esc(t('common.cancel'))}</button><button type="submit" class="btn primary" id="editRun">${esc(t('edit.run'))}</button></div>
      </form>`, { cls: 'wide' });
    for (const el of $$('[data-close]', card)) el.onclick = closeModal;
    const kept = [...(brief.attachments || [])];
    let submitting = false;
    const uploads = uploadList(() => drawChips());
    const drawChips = () => {
      const chips = [...kept.map((n, i) => ({ name: n, kind: 'kept', i })), ...uploads.items.map((u, i) => ({ name: u.fileName, kind: 'new', i }))];
      $('#editChips', card).innerHTML = chips.map((c) => `<span class="chip">${icon('file', 12)} ${esc(c.name)}<button type="button" class="chip-x" data-kind="${c.kind}" data-i="${c.i}" aria-label="${esc(t('edit.remove', c.name))}" title="${esc(t('edit.remove', c.name))}">×</button></span>`).join('');
      for (const b of $$('.chip-x', card)) {
        b.onclick = () => {
          const i = Number(b.dataset.i);
          if (b.dataset.kind === 'kept') kept.splice(i, 1);
          else uploads.items.splice(i, 1);
          drawChips();
        };
      }
      $('#editRun', card).disabled = uploads.busy > 0 || submitting;
    };
    drawChips();
    wireDropZone($('.dropzone', card), $('input[type=file]', card), uploads.add);
    const form = $('#editForm', card);
    form.addEventListener('paste', (e) => {
      const files = Array.from((e.clipboardData && e.clipboardData.files) || []);
      if (files.length) {
        e.preventDefault();
        uploads.add(files);
      }
    });
    // Uploads still running stop when the dialog goes away.
    const watch = new MutationObserver(() => {
      if (!card.isConnected) {
        watch.disconnect();
        uploads.stop();
      }
    });
    watch.observe($('#modal'), { childList: true });
    form.onsubmit = async (e) => {
      e.preventDefault();
      if (uploads.busy || submitting) return;
      const fullBox = $('#editFull', card);
      if (fullBox && !fullBox.checked) {
        fullBox.focus();
        return;
      }
      const newInputs = { ...inputs };
      for (const el of $$('[data-in]', form)) {
        const v = el.value.trim();
        if (v) newInputs[el.dataset.in] = v;
        else delete newInputs[el.dataset.in];
      }
      const newOptions = { ...options };
      for (const el of $$('[data-opt]', form)) newOptions[el.dataset.opt] = el.value;
      submitting = true;
      drawChips();
      try {
        const v = await api.post(`/api/jobs/${encodeURIComponent(J.id)}/followup`, {
          message: t('edit.message'), confirmFullAccess: !!(fullBox && fullBox.checked),
          brief: { prompt: $('#editPrompt', card).value.trim(), inputs: newInputs, options: newOptions, attachments: kept, uploads: uploads.items.map((u) => u.token) },
        });
        closeModal();
        if (S.job === J && v) {
          J.view = v;
          drawHead(J);
        }
      } catch (err) {
        fail(err);
        submitting = false;
        if (card.isConnected) drawChips();
      }
    };
  }

  // ---------- music: list shared by the page and the picker ----------
  const fmtDur = (sec) => {
    const s = Math.max(0, Math.round(Number(sec) || 0));
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  };

  function stopPreview() {
    if (S.audio) {
      S.audio.pause();
      S.audio = null;
    }
    S.playing = null;
    for (const b of $$('.mt-play')) b.innerHTML = icon('play', 14);
  }
  S.stopPreview = stopPreview;

  // Draws the filter bar, list and licence of a listing into `host`; onUse(track) picks a track.
  function drawMusicList(host, listing, chosenId, onUse) {
    const tracks = listing.tracks || [];
    const moodLabel = (m) => tr('mood.' + m, m);
    const moods = [...new Set(tracks.flatMap((x) => x.moods || []))].sort((a, b) => moodLabel(a).localeCompare(moodLabel(b), LOC()));
    let mood = '';
    let q = '';
    const lic = listing.license || {};
    const licText = getLang() === 'vi' && lic.textVi ? lic.textVi : lic.text;
    host.innerHTML = `<div class="muted count-line">${esc(t('music.count', tracks.length))} · ${esc(t('music.fit'))}</div>
      <div class="toolbar"><div class="search">${icon('search')}<input class="input" placeholder="${esc(t('music.search'))}"></div></div>
      <div class="pills mood-pills"></div><div class="tracks"></div>
      ${licText ? `<details class="license"><summary>${esc(t('music.license'))}</summary><p class="small">${esc(licText)}</p>${lic.poweredBy ? `<p class="small muted">${esc(lic.poweredBy)}</p>` : ''}</details>` : ''}`;
    const draw = () => {
      $('.mood-pills', host).innerHTML = [`<button class="pill sm" data-m="" data-on="${mood ? '0' : '1'}">${esc(t('music.all'))}</button>`,
        ...moods.map((m) => `<button class="pill sm" data-m="${esc(m)}" data-on="${m === mood ? '1' : '0'}">${esc(moodLabel(m))}</button>`)].join('');
      for (const p of $$('.mood-pills .pill', host)) p.onclick = () => { mood = p.dataset.m; draw(); };
      const needle = q.trim().toLowerCase();
      const shown = tracks.filter((x) => (!mood || (x.moods || []).includes(mood)) &&
        (!needle || [x.title, x.genre, ...(x.moods || []).map(moodLabel)].join(' ').toLowerCase().includes(needle)));
      const list = $('.tracks', host);
      if (!shown.length) {
        list.innerHTML = `<div class="empty">${esc(t('gallery.empty'))}</div>`;
        return;
      }
      list.innerHTML = shown.map((x, i) => `<div class="track" data-i="${i}"><button class="icon-btn mt-play" title="${esc(t('music.play'))}" aria-label="${esc(t('music.play'))}">${icon(S.playing === x.id ? 'pause' : 'play', 14)}</button>
        <div class="mt-main"><div class="mt-title" dir="auto">${esc(x.title)}</div><div class="mt-badges">${(x.moods || []).map((m) => `<span class="badge">${esc(moodLabel(m))}</span>`).join('')}
        <span class="muted small">${esc(x.genre || '')} · ${Math.round(Number(x.bpm) || 0)} BPM</span></div><div class="bar"><div class="bar-fill"></div></div></div>
        <span class="muted small">${esc(fmtDur(x.duration))}</span>
        <button class="btn sm ${x.id === chosenId ? 'primary' : ''} mt-use">${esc(t(x.id === chosenId ? 'music.used' : 'music.use'))}</button></div>`).join('');
      for (const r of $$('.track', list)) {
        const x = shown[Number(r.dataset.i)];
        $('.mt-use', r).onclick = () => onUse(x);
        $('.mt-play', r).onclick = () => {
          const again = S.playing === x.id;
          stopPreview();
          if (again) return;
          const audio = new Audio(`/api/music/${encodeURIComponent(x.id)}/audio`);
          S.audio = audio;
          S.playing = x.id;
          $('.mt-play', r).innerHTML = icon('pause', 14);
          audio.ontimeupdate = () => {
            const fill = $('.bar-fill', r);
            if (fill) fill.style.width = Math.min(100, (audio.currentTime / (Number(x.duration) || audio.duration || 1)) * 100) + '%';
          };
          audio.onended = stopPreview;
          audio.onerror = () => {
            stopPreview();
            toast(t('music.loadFail'), true);
          };
          audio.play().catch(() => {});
        };
      }
    };
    $('.search input', host).oninput = debounce((e) => { q = e.target.value; draw(); }, 150);
    draw();
  }

  function musicNotices(listing) {
    return (listing.error && listing.error !== 'off' ? `<div class="notice warn">${icon('alert')}<span>${esc(t('music.offline', listing.error))}</span></div>` : '') +
      `<div class="notice info">${icon('info')}<span>${esc(t('music.best'))}</span></div>`;
  }

  async function renderMusicPage() {
    const route = S.route;
    const center = $('#center');
    center.innerHTML = `<div class="page"><div class="page-head row"><div><h1>${icon('music', 22)} ${esc(t('nav.music'))}</h1><p class="muted">${esc(t('music.sub'))}</p></div>
      <span class="grow"></span><button class="icon-btn" id="musicRefresh" title="${esc(t('music.refresh'))}" aria-label="${esc(t('music.refresh'))}">${icon('refresh')}</button></div><div id="musicBody"><div class="skeleton line"></div></div></div>`;
    const draw = (listing) => {
      if (S.route !== route) return;
      const body = $('#musicBody');
      body.innerHTML = musicNotices(listing) + ((listing.tracks || []).length ? '<div id="musicList"></div>' : `<div class="empty">${esc(t('music.empty'))}</div>`);
      const host = $('#musicList');
      if (host) {
        const use = (x) => {
          S.musicPick = x;
          toast(t('music.picked', x.title));
          drawMusicList(host, listing, x.id, use);
        };
        drawMusicList(host, listing, S.musicPick && S.musicPick.id, use);
      }
    };
    $('#musicRefresh').onclick = () => api.post('/api/music/refresh').then(draw).catch(fail);
    try {
      draw(await api.get('/api/music'));
    } catch (e) {
      if (S.route === route) $('#musicBody').innerHTML = `<div class="notice err">${icon('alertCircle')}<span>${esc(e.message)}</span></div>`;
    }
  }

  // Resolves with a track, null for "no track", or undefined when nothing changes.
  function openMusicPicker(current) {
    const card = openModal(`<h3>${icon('music')} ${esc(t('nav.music'))}</h3><div id="pickBody"><div class="skeleton line"></div></div>
      <div class="row-end">${current ? `<button class="btn ghost" id="pickClear">${esc(t('music.clear'))}</button>` : ''}<button class="btn" data-close>${esc(t('common.close'))}</button></div>`, { cls: 'wide' });
    const answer = modalAnswer(card, undefined);
    const stopOnClose = new MutationObserver(() => {
      if (!card.isConnected) {
        stopOnClose.disconnect();
        stopPreview();
      }
    });
    stopOnClose.observe($('#modal'), { childList: true });
    const clear = $('#pickClear', card);
    if (clear) clear.onclick = () => card.answer(null);
    api.get('/api/music').then((listing) => {
      if (!card.isConnected) return;
      const body = $('#pickBody', card);
      const tracks = listing.tracks || [];
      body.innerHTML = tracks.length ? '<div id="pickList"></div>' : musicNotices(listing) + `<div class="empty">${esc(t('music.empty'))}</div>`;
      if (tracks.length) drawMusicList($('#pickList', card), listing, current && current.id, (x) => card.answer(x));
    }).catch((e) => {
      if (card.isConnected) $('#pickBody', card).innerHTML = `<div class="notice err">${icon('alertCircle')}<span>${esc(e.message)}</span></div>`;
    });
    return answer;
  }

  // ---------- history ----------
  // Opening the history reads the list; a change while it is shown redraws it from the list the
  // page keeps (`kept`).
  async function renderHistory(kept = false) {
    const route = S.route;
    if (!kept) {
      let jobs;
      try {
        jobs = await api.get('/api/jobs');
      } catch (e) {
        fail(e);
        return;
      }
      if (S.route !== route) return;
      S.jobs = Array.isArray(jobs) ? jobs : [];
      drawSessions();
    }
    const center = $('#center');
    center.innerHTML = `<div class="page"><div class="page-head"><h1>${icon('history', 22)} ${esc(t('nav.history'))}</h1><p class="muted">${esc(t('hist.sub', S.jobs.length))}</p></div>
      ${S.jobs.length ? `<table class="hist"><thead><tr><th>${esc(t('hist.name'))}</th><th>${esc(t('hist.type'))}</th><th>${esc(t('hist.agent'))}</th><th>${esc(t('hist.ver'))}</th><th>${esc(t('hist.time'))}</th></tr></thead><tbody>
      ${S.jobs.map((j, i) => `<tr data-i="${i}"><td>${statusDot(j.status)} <b dir="auto">${esc(j.title || j.id)}</b>${j.parentJobId ? ' <span class="badge">fork</span>' : ''}
        <div class="muted small">${esc(t('st.' + j.status))}${j.message ? ' · ' + esc(j.message) : ''}</div></td>
        <td>${esc(j.category || t('hist.free'))}</td><td>${esc(j.runner)}</td><td>v${Number(j.versions) || 0}</td>
        <td>${esc(new Date(j.createdAt).toLocaleString(LOC()))} <button class="icon-btn h-del" aria-label="${esc(t('chat.delete'))}" title="${esc(t('chat.delete'))}"${isRunning(j.status) ? ' disabled' : ''}>${icon('trash', 14)}</button></td></tr>`).join('')}
      </tbody></table>` : `<div class="empty">${esc(t('hist.empty'))}</div>`}</div>`;
    for (const tr2 of $$('tbody tr', center)) {
      const j = S.jobs[Number(tr2.dataset.i)];
      tr2.onclick = () => { location.hash = '#/job/' + encodeURIComponent(j.id); };
      const del = $('.h-del', tr2);
      del.onclick = (e) => {
        e.stopPropagation();
        deleteJob(j, del);
      };
    }
  }

  // ---------- sizes, update line and update dialog ----------
  // Megabytes: one decimal below 10 MiB, none above.
  const mb = (bytes) => {
    const v = (Number(bytes) || 0) / 1048576;
    return (Number(bytes) >= 10485760 ? String(Math.floor(v)) : v.toFixed(1)) + ' MB';
  };
  const localTime = (iso) => (iso ? new Date(iso).toLocaleString(LOC()) : '');
  const blockedPart = (u) => (u.blocker ? ' · ' + t('upd.blocked', u.blocker) : '');
  const canUpdateNow = (u) => !!u && u.state === 'ready' && !u.blocker;

  // An undone update is named whatever the state, so the person sees why the old version runs.
  function updateLine(u) {
    if (!u) return '';
    const line = stateLine(u);
    return u.undone ? [line, t('upd.undone', u.undone)].filter(Boolean).join(' · ') : line;
  }

  function stateLine(u) {
    if (u.error) return t('upd.error', u.error);
    switch (u.state) {
      case 'ready': return t('upd.readyLine', u.latest) + blockedPart(u);
      case 'downloading': {
        const total = Number(u.total) || 0;
        return t('upd.downloading', u.latest, total > 0 ? Math.floor((Number(u.received) || 0) * 100 / total) : 0);
      }
      case 'verifying': return t('upd.verifying');
      case 'checking': return t('common.checking');
      case 'available': return t('upd.available', u.latest) + blockedPart(u);
      case 'current': return t('upd.upToDate', localTime(u.checkedAt)).trim();
      default: return '';
    }
  }

  function openUpdateDialog(u) {
    const card = openModal(`<h3>${esc(t('upd.title', u.latest))}</h3><p>${esc(t('upd.current', u.current))}</p>
      <pre class="upd-notes">${esc(u.notes || '')}</pre><p class="muted small">${esc(t('upd.how'))}</p>
      <div class="row-end"><button class="btn ghost" data-close>${esc(t('upd.later'))}</button><button class="btn primary" id="updApply">${esc(t('upd.now'))}</button></div>`, { small: true });
    const btn = $('#updApply', card);
    btn.onclick = async () => {
      btn.disabled = true;
      try {
        await api.post('/api/update/apply');
      } catch (e) {
        btn.disabled = false;
        fail(e);
        return;
      }
      document.body.innerHTML = `<div class="restarting">${esc(t('upd.restarting'))}</div>`;
    };
  }

  async function drawUpdateNotice() {
    const host = $('#updateNote');
    if (!host) return;
    let u = null;
    try {
      u = await api.get('/api/update');
    } catch { /* no notice */ }
    S.update = u;
    if (!u || !u.ready || u.blocker) {
      host.innerHTML = '';
      return;
    }
    host.innerHTML = `<div class="upd-note"><div>${icon('sparkles')} ${esc(t('upd.ready', u.latest))}</div>
      <div class="row"><button class="btn sm primary" data-u="now">${esc(t('upd.now'))}</button><button class="btn sm ghost" data-u="notes">${esc(t('upd.whatsNew'))}</button></div></div>`;
    for (const b of $$('button', host)) b.onclick = () => openUpdateDialog(u);
  }

  // ---------- agent cards ----------
  const agentBusy = (a) => !!a.state && a.state !== 'idle';
  const isHttps = (url) => typeof url === 'string' && /^https:\/\//i.test(url);
  const hostOf = (url) => {
    try {
      return new URL(url).host;
    } catch {
      return String(url || '');
    }
  };

  function agentCardHtml(a, full) {
    const busy = agentBusy(a);
    const dot = !a.installed ? '' : a.login === 'in' ? 'ok' : 'info';
    const state = !a.installed ? t('ag.notInstalled') : a.login === 'in' ? t('ag.in') + (a.account ? ' · ' + a.account : '') :
      a.login === 'out' ? t('ag.out') : t('ag.unknown');
    const btn = (act, key, primary = false) => `<button class="btn sm${primary ? ' primary' : ''}" data-act="${act}">${esc(t(key))}</button>`;
    const acts = [];
    if (busy) {
      acts.push(btn('cancel', 'ag.cancel'));
      if (isHttps(a.url)) acts.push(btn('open-url', 'ag.openLink', true), btn('copy-url', 'ag.copyLink'));
    } else if (!a.installed) {
      acts.push(btn('install', 'ag.install', true));
    } else {
      if (a.login === 'in') acts.push(btn('logout', 'ag.signout'));
      else {
        acts.push(btn('login', 'ag.signin', true));
        if (a.canDeviceLogin) acts.push(btn('login-device', 'ag.device'));
        acts.push(btn('login-console', 'ag.console'));
      }
      acts.push(btn('install', 'ag.update'), btn('refresh', 'common.refresh'));
    }
    let source = '';
    if (!a.installed && !busy && a.installSource) {
      source = `<div class="muted small">${esc(a.installKind === 'Npm' ? t('ag.source.npm', a.installSource) : t('ag.source.vendor', hostOf(a.installSource)))}</div>`;
    }
    const log = Array.isArray(a.log) ? a.log : [];
    let logBox = '';
    if (busy || a.error) {
      const lines = log.filter((l) => l !== 'console').slice(-12);
      logBox = `<div class="ag-log">${busy && log.includes('console') ? `<div>${esc(t('ag.consoleHint'))}</div>` : ''}` +
        `${a.error ? `<div class="err-text">${esc(t('ag.failed', a.error))}</div>` : ''}<pre class="mono">${esc(lines.join('\n'))}</pre></div>`;
    }
    const qas = full && a.installed && !busy ? quickActions(a) : [];
    return `<div class="agent-card" data-agent="${esc(a.id)}">
      <div class="ag-head"><span class="dot ${dot}"></span><div class="grow"><b>${esc(a.name)}</b>${a.version ? ` <span class="muted small mono">${esc(a.version)}</span>` : ''}
      <div class="muted small ag-state">${esc(state)}</div></div><span class="badge">${esc(t(a.installed ? 'set.installed' : 'set.notInstalled'))}</span></div>
      ${full && a.noteKey ? `<div class="notice info">${icon('info')}<span>${esc(t(a.noteKey))}</span></div>` : ''}
      <div class="ag-acts row">${acts.join('')}</div>${source}
      ${full && a.installed ? '<div class="ag-model"></div>' : ''}${logBox}
      ${qas.length ? `<div class="ag-qa"><div class="muted small">${esc(t('qa.title'))}</div><div class="qa-grid">${qas.map((q, i) =>
        `<button class="qa" data-qa="${i}" title="${esc(q.hint)}">${icon(q.icon)}<div><b>${esc(q.label)}</b><div class="muted small">${esc(q.hint)}</div></div></button>`).join('')}</div></div>` : ''}</div>`;
  }

  async function agentAction(a, act, button) {
    const path = `/api/agents/${encodeURIComponent(a.id)}`;
    if (act === 'copy-url') {
      try {
        await navigator.clipboard.writeText(a.url);
        toast(t('ag.copied'));
      } catch {
        toast(a.url);
      }
      return;
    }
    if (act === 'logout') {
      const ok = await confirmDialog(t('ag.signout'), t('ag.logoutConfirm', a.name) + (a.logoutUnverified ? ' ' + t('ag.logoutUnverified') : ''), t('ag.signout'));
      if (!ok) return;
    }
    button.disabled = true;
    try {
      if (act === 'install') await api.post(path + '/install');
      else if (act === 'cancel') await api.post(path + '/cancel');
      else if (act === 'login') await api.post(path + '/login', { mode: 'browser' });
      else if (act === 'login-device') await api.post(path + '/login', { mode: 'device' });
      else if (act === 'login-console') await api.post(path + '/login', { mode: 'console' });
      else if (act === 'open-url') await api.post(path + '/open-url');
      else if (act === 'refresh') await getAgents(true);
      else if (act === 'logout') {
        await api.post(path + '/logout');
        await getAgents(true);
        toast(t('ag.signedOut', a.name));
      }
    } catch (e) {
      fail(e);
    }
    if (button.isConnected) button.disabled = false;
  }

  // Draws a card into `host` and wires its buttons, model panel and quick actions.
  function drawAgentCard(host, a, full) {
    host.innerHTML = agentCardHtml(a, full);
    for (const b of $$('[data-act]', host)) b.onclick = () => agentAction(a, b.dataset.act, b);
    const qas = quickActions(a);
    for (const b of $$('[data-qa]', host)) b.onclick = () => runQuickAction(a, qas[Number(b.dataset.qa)]);
    const modelHost = $('.ag-model', host);
    if (modelHost) {
      drawModelControl(modelHost, a, { model: a.model, effort: a.effort }, async (pair) => {
        const next = await api.put(`/api/agents/${encodeURIComponent(a.id)}/model`, pair);
        if (next && typeof next === 'object') Object.assign(a, next);
        toast(t('ag.modelSaved'));
      });
    }
  }

  const typingIn = (el) => {
    const f = document.activeElement;
    return !!f && el.contains(f) && ['INPUT', 'SELECT', 'TEXTAREA'].includes(f.tagName);
  };

  function confirmDialog(title, text, okText) {
    const card = openModal(`<h3>${esc(title)}</h3><p>${esc(text)}</p><div class="row-end"><button class="btn ghost" data-close>${esc(t('common.cancel'))}</button>
      <button class="btn danger" id="confirmOk">${esc(okText)}</button></div>`, { small: true });
    const answer = modalAnswer(card, false);
    $('#confirmOk', card).onclick = () => card.answer(true);
    return answer;
  }

  // The agent's full card in a dialog; opened for sign-in it starts one and closes once signed in.
  async function openAgentDialog(agentId, login) {
    const card = openModal('<div class="ag-dialog"><div class="muted">' + esc(t('common.probing')) + '</div></div><div class="row-end"><button class="btn" data-close>' + esc(t('common.close')) + '</button></div>', { small: true });
    const host = $('.ag-dialog', card);
    let agents;
    try {
      agents = await getAgents();
    } catch (e) {
      host.textContent = e.message;
      return;
    }
    let seenBusy = false;
    const draw = (list) => {
      const a = list.find((x) => x.id === agentId);
      if (!a || !host.isConnected) return;
      if (agentBusy(a)) seenBusy = true;
      if (login && seenBusy && !agentBusy(a) && a.login === 'in') {
        toast(t('ag.signedIn', a.name));
        closeModal();
        return;
      }
      if (!typingIn(host)) drawAgentCard(host, a, true);
    };
    onAgents(host, draw);
    draw(agents);
    const a = agents.find((x) => x.id === agentId);
    if (login && a && a.installed && a.login !== 'in' && !agentBusy(a)) {
      try {
        await api.post(`/api/agents/${encodeURIComponent(a.id)}/login`, { mode: 'browser' });
      } catch (e) {
        fail(e);
      }
    }
  }

  // ---------- settings dialog ----------
  const SETTINGS_TABS = [['general', 'settings', 'set.general'], ['agents', 'cpu', 'set.agents'], ['keys', 'key', 'set.keys'], ['diag', 'wrench', 'set.diag']];
  const ON_LINUX = !/Windows/i.test(navigator.userAgent);

  function openSettings(tab = 'general') {
    const card = openModal(`<h3>${icon('settings')} ${esc(t('set.title'))}</h3><div class="set-frame">
      <nav class="set-nav">${SETTINGS_TABS.map(([id, ic, key]) => `<button class="nav-item" data-tab="${id}">${icon(ic)}<span>${esc(t(key))}</span></button>`).join('')}</nav>
      <div class="set-pane" id="setPane"></div></div><div class="row-end"><button class="btn" data-close>${esc(t('common.close'))}</button></div>`, { cls: 'wide settings' });
    const pane = $('#setPane', card);
    const show = async (id) => {
      const known = SETTINGS_TABS.some(([x]) => x === id) ? id : 'general';
      for (const b of $$('[data-tab]', card)) b.setAttribute('aria-current', b.dataset.tab === known ? 'page' : 'false');
      S.onTools = null;
      S.onUpdate = null;
      pane.dataset.tab = known;
      pane.innerHTML = `<div class="skeleton line"></div>`;
      try {
        if (known === 'general') await drawGeneralTab(pane);
        else if (known === 'agents') await drawAgentsTab(pane);
        else if (known === 'keys') await drawKeysTab(pane);
        else await drawDiagTab(pane, show);
      } catch (e) {
        if (pane.isConnected && pane.dataset.tab === known) pane.innerHTML = `<div class="notice err">${icon('alertCircle')}<span>${esc(e.message)}</span></div>`;
      }
    };
    pane.show = show;
    for (const b of $$('[data-tab]', card)) b.onclick = () => show(b.dataset.tab);
    show(tab);
    return card;
  }

  async function drawGeneralTab(pane) {
    const [health, sync] = await Promise.all([api.get('/api/health'), api.get('/api/skills-sync')]);
    if (!pane.isConnected) return;
    let feed;
    if (sync && sync.enabled) {
      const err = sync.last && sync.last.error ? ' · ' + sync.last.error : '';
      feed = `<span class="muted small">${esc(t('set.feedState', sync.revision || '—', sync.lastChecked ? localTime(sync.lastChecked) : t('set.feedNever')) + err)}</span>
        <button class="btn sm" id="feedSync">${esc(t('set.feedSync'))}</button>`;
    } else {
      feed = `<span class="muted small">${esc(t('set.feedOff'))}</span>`;
    }
    pane.innerHTML = `<div class="set-row"><div><b>${esc(t('set.language'))}</b><div class="muted small">${esc(t('set.languageDesc'))}</div></div>
        <div class="seg" id="langSeg"><button data-l="vi">Tiếng Việt</button><button data-l="en">English</button></div></div>
      <div class="set-row"><div><b>${esc(t('set.theme'))}</b><div class="muted small">${esc(t('set.themeDesc'))}</div></div>
        <div class="seg" id="themeSeg">${['system', 'light', 'dark'].map((m) => `<button data-m="${m}">${esc(t('set.' + m))}</button>`).join('')}</div></div>
      <div class="set-row"><div><b>${esc(t('set.version'))}</b> <span class="mono">v${esc(health && health.version)}</span><div class="muted small" id="updLine"></div></div>
        <button class="btn sm" id="updBtn">${esc(t('upd.check'))}</button></div>
      <div class="set-row"><div><b>${esc(t('set.skillsDir'))}</b><div class="mono small">${esc(health && health.skillsRoot)}</div></div>
        <span class="badge">${esc(t('set.skillCount', health && health.skillCount))}</span></div>
      <div class="set-row"><div><b>${esc(t('set.feed'))}</b></div><div class="row">${feed}</div></div>`;
    const mark = () => {
      for (const b of $$('#langSeg button', pane)) b.setAttribute('aria-pressed', b.dataset.l === getLang() ? 'true' : 'false');
      for (const b of $$('#themeSeg button', pane)) b.setAttribute('aria-pressed', b.dataset.m === S.theme ? 'true' : 'false');
    };
    for (const b of $$('#langSeg button', pane)) {
      b.onclick = async () => {
        await changeLanguage(b.dataset.l);
        openSettings('general');
      };
    }
    for (const b of $$('#themeSeg button', pane)) {
      b.onclick = () => {
        S.theme = b.dataset.m;
        store.set('wf-theme', S.theme);
        applyTheme();
        mark();
      };
    }
    mark();
    const feedBtn = $('#feedSync', pane);
    if (feedBtn) {
      feedBtn.onclick = async () => {
        feedBtn.disabled = true;
        try {
          const r = await api.post('/api/skills-sync');
          const last = (r && r.last) || {};
          // The sync answers with its state; a sync that could not reach the feed says so.
          if (last.error) toast(t('set.feedFailed', last.error), true);
          else toast(last.changed && !last.notModified ? t('set.feedDone', last.added || 0, last.updated || 0, last.removed || 0, last.filesDownloaded || 0) : t('set.feedUpToDate'));
          if (pane.isConnected) pane.show('general');
        } catch (e) {
          fail(e);
          feedBtn.disabled = false;
        }
      };
    }
    const drawUpdate = async () => {
      const line = $('#updLine', pane);
      const btn = $('#updBtn', pane);
      if (!line) return;
      let u = null;
      try {
        u = await api.get('/api/update');
      } catch { /* an empty line */ }
      if (!line.isConnected) return;
      line.textContent = updateLine(u);
      const now = canUpdateNow(u);
      btn.textContent = t(now ? 'upd.now' : 'upd.check');
      btn.classList.toggle('primary', now);
      btn.onclick = now ? () => openUpdateDialog(u) : async () => {
        btn.disabled = true;
        try {
          const r = await api.post('/api/update/check');
          if (r && r.state === 'current') toast(t('upd.upToDate', '').trim());
          await drawUpdate();
        } catch (e) {
          fail(e);
        }
        btn.disabled = false;
      };
    };
    S.onUpdate = () => {
      if (pane.isConnected && pane.dataset.tab === 'general') drawUpdate();
    };
    await drawUpdate();
  }

  async function drawAgentsTab(pane) {
    pane.innerHTML = `<h4>${esc(t('set.agents'))}</h4><p class="muted small">${esc(t('set.agentsLead'))}</p>
      <div class="ag-list"><div class="muted">${esc(t('common.probing'))}</div></div><div class="row-end"><button class="btn sm" id="reprobe">${esc(t('set.reprobe'))}</button></div>`;
    const list = $('.ag-list', pane);
    const draw = (agents) => {
      if (typingIn(list)) return;
      list.innerHTML = agents.map(() => '<div class="ag-slot"></div>').join('');
      $$('.ag-slot', list).forEach((slot, i) => drawAgentCard(slot, agents[i], true));
    };
    onAgents(list, draw);
    $('#reprobe', pane).onclick = async (e) => {
      e.target.disabled = true;
      try {
        await getAgents(true);
      } catch (err) {
        fail(err);
      }
      e.target.disabled = false;
    };
    draw(await getAgents());
  }

  async function drawKeysTab(pane) {
    const rows = await api.get('/api/credentials');
    if (!pane.isConnected) return;
    pane.innerHTML = `<h4>${esc(t('set.keys'))}</h4><p class="muted small">${esc(t('set.keysLead'))}</p>
      <div class="key-list">${(rows || []).map((r, i) => `<div class="set-row key-row"><div class="row"><span class="dot ${r.set ? 'ok' : ''}"></span><span class="mono">${esc(r.name)}</span>
        <span class="muted small">${esc(t(r.set ? 'set.keySet' : 'set.keyUnset'))}</span></div>${r.set ? `<button class="btn sm ghost" data-del="${i}">${esc(t('common.delete'))}</button>` : ''}</div>`).join('')}</div>
      <form class="key-form row" autocomplete="off"><label class="key-field"><span class="small muted">${esc(t('set.keyName'))}</span><input class="input mono" id="keyName" placeholder="FAL_KEY"></label>
        <label class="key-field"><span class="small muted">${esc(t('set.keyValue'))}</span><input class="input" id="keyValue" type="password" placeholder="${esc(t('set.keyValuePh'))}" autocomplete="new-password"></label>
        <button class="btn primary" type="submit">${esc(t('common.save'))}</button></form>`;
    const write = async (name, value, button) => {
      button.disabled = true;
      try {
        await api.put('/api/credentials', { name, value });
        toast(t(value === null ? 'set.keyDeleted' : 'set.keySaved', name));
        if (pane.isConnected) pane.show('keys');
      } catch (e) {
        fail(e);
        button.disabled = false;
      }
    };
    for (const b of $$('[data-del]', pane)) b.onclick = () => write(rows[Number(b.dataset.del)].name, null, b);
    $('.key-form', pane).onsubmit = (e) => {
      e.preventDefault();
      const name = $('#keyName', pane).value.trim().toUpperCase();
      const value = $('#keyValue', pane).value;
      if (!name || !value) {
        toast(t('set.keyNeed'), true);
        return;
      }
      write(name, value, $('.key-form button', pane));
    };
  }

  const TOOL_BUSY = new Set(['downloading', 'verifying', 'extracting']);
  const toolBusy = (x) => TOOL_BUSY.has(x.state);
  const toolPercent = (x) => {
    const total = Number(x.total) || 0;
    return total > 0 ? Math.min(100, Math.floor((Number(x.received) || 0) * 100 / total)) : 0;
  };
  const toolBusyText = (x) => `${t('tools.' + x.state)} · ${toolPercent(x)}% · ${mb(x.received).replace(' MB', '')} / ${mb(x.total)}`;

  async function drawDiagTab(pane, show) {
    pane.innerHTML = `<h4>${esc(t('set.diag'))}</h4><p class="muted small">${esc(t('set.diagLead'))}</p>
      <div class="tool-list"><div class="muted">${esc(t('common.checking'))}</div></div><div class="install-all"></div>
      <h4>${esc(t('req.title'))}</h4><p class="muted small">${esc(t('req.lead'))}</p><div class="req-list"></div><div class="lib-health"></div>`;
    const [doctor, snap] = await Promise.all([api.get('/api/doctor'), api.get('/api/diagnostics')]);
    if (!pane.isConnected) return;
    const problems = Array.isArray(snap && snap.problems) ? snap.problems : [];
    const valid = Array.isArray(snap && snap.skills) ? snap.skills.length : 0;
    $('.lib-health', pane).innerHTML = `<div class="set-row"><div><b>${esc(t('set.library'))}</b><div class="muted small">${esc(t('set.libraryState', valid, problems.length, t(snap && snap.complete ? 'set.scanFull' : 'set.scanPartial')))}</div></div></div>
      ${problems.slice(0, 30).map((p) => `<div class="problem"><span class="mono small">${esc(p.path)}</span> <span class="small">${esc(p.message)}</span></div>`).join('')}`;
    let tools = [];
    let lastKey = null;
    const install = async (id, button) => {
      if (button) button.disabled = true;
      try {
        await api.post(`/api/tools/${encodeURIComponent(id)}/install`);
      } catch (e) {
        fail(e);
        if (button && button.isConnected) button.disabled = false;
      }
    };
    const drawRequirements = async () => {
      let reqs = [];
      try {
        reqs = await api.get('/api/diagnostics/requirements');
      } catch { /* an empty list */ }
      const host = $('.req-list', pane);
      if (!host || !host.isConnected) return;
      const byId = new Map(tools.map((x) => [x.id, x]));
      const shown = (Array.isArray(reqs) ? reqs : []).filter((r) => !(ON_LINUX && r.kind === 'bash'));
      host.innerHTML = shown.map((r, i) => {
        const tool = r.toolId ? byId.get(r.toolId) : undefined;
        const busy = !!tool && toolBusy(tool);
        const req = Number(r.requiredBy) || 0;
        const opt = Number(r.optionalFor) || 0;
        const name = r.kind === 'other' ? r.text : r.kind === 'env' ? r.name : t('req.k.' + r.kind);
        const badge = r.kind === 'other' ? 'req.manual' : r.fallback ? 'req.recBadge' : '';
        const dot = r.kind === 'other' || r.fallback ? 'st-Recommended' : r.ok ? 'ok' : req > 0 ? 'bad' : '';
        let count = r.fallback ? t('req.recommended', req + opt) : req && opt ? t('req.both', req, opt) : req ? t('req.need', req) : t('req.optional', opt);
        if (busy) count += ' · ' + t('tools.' + tool.state);
        const open = !r.ok || r.fallback;
        let fix = '';
        if (open && !busy) {
          if (tool && tool.unavailable) fix = '';
          else if (tool) fix = `<button class="btn sm${req > 0 ? ' primary' : ''}" data-fix="${i}">${esc(t('tools.install'))} · ${esc(mb(tool.size))}</button>`;
          else if (r.kind === 'env' || r.kind === 'music') fix = `<button class="btn sm" data-fix="${i}">${esc(t('req.setKey'))}</button>`;
          else if (r.kind === 'bash') fix = `<button class="btn sm" data-fix="${i}">${esc(t('req.getGit'))}</button>`;
        }
        return `<div class="set-row req-row"><div class="row"><span class="dot ${dot}"></span><div><b>${esc(name)}</b>${badge ? ` <span class="badge warn">${esc(t(badge))}</span>` : ''}
          <div class="muted small">${esc(count)}</div>${open ? `<div class="mono small">${esc(r.detail || '')}</div>` : ''}</div></div>${fix}</div>`;
      }).join('');
      for (const b of $$('[data-fix]', host)) {
        const r = shown[Number(b.dataset.fix)];
        b.onclick = () => {
          if (r.toolId && byId.has(r.toolId)) install(r.toolId, b);
          else if (r.kind === 'bash') api.post('/api/diagnostics/get-git').catch(fail);
          else show('keys');
        };
      }
    };
    const drawTools = async () => {
      try {
        const list = await api.get('/api/tools');
        tools = Array.isArray(list) ? list : [];
      } catch {
        tools = [];
      }
      const host = $('.tool-list', pane);
      if (!host || !host.isConnected) return;
      const managed = new Set(tools.map((x) => x.id));
      // Git Bash is a Windows matter: its check is hidden here like its requirement row.
      const others = (Array.isArray(doctor && doctor.tools) ? doctor.tools : []).filter((c) => !managed.has(c.name) && !(ON_LINUX && c.name === 'git-bash'));
      host.innerHTML = tools.map((x, i) => {
        const busy = toolBusy(x);
        const dot = x.installed ? 'ok' : x.required ? 'bad' : '';
        let status;
        if (busy) status = toolBusyText(x);
        else if (x.state === 'error') status = t('tools.failed', x.error || '');
        else if (x.installed) status = `${x.path || ''} · ${t(x.source === 'app' ? 'tools.app' : 'tools.sys')}`;
        else if (x.unavailable) status = t('tools.unavailable', x.unavailable);
        else status = t('tools.missing');
        let action = '';
        if (busy) action = `<button class="btn sm ghost" data-cancel="${i}">${esc(t('tools.cancel'))}</button>`;
        else if (x.unavailable) action = '';
        else if (!x.installed || x.outdated || x.state === 'error') {
          const primary = !(x.installed && !x.outdated);
          action = `<button class="btn sm${primary ? ' primary' : ''}" data-install="${i}">${esc(t(x.installed ? 'tools.update' : 'tools.install'))} · ${esc(mb(x.size))}</button>`;
        }
        return `<div class="set-row tool-row" data-tool="${esc(x.id)}"><div class="grow"><div class="row"><span class="dot ${dot}"></span><b>${esc(x.name)}</b>${x.required ? '' : `<span class="muted small"> · ${esc(t('tools.optional'))}</span>`}</div>
          <div class="small${x.state === 'error' ? ' err-text' : ' muted'}">${esc(tr('tool.' + x.id, x.description || ''))}</div><div class="small muted tool-status">${esc(status)}</div>
          ${busy ? `<div class="bar"><div class="bar-fill" style="width:${toolPercent(x)}%"></div></div>` : ''}</div>${action}</div>`;
      }).join('') + others.map((c) => `<div class="set-row"><div class="row"><span class="dot ${c.ok ? 'ok' : 'bad'}"></span><b>${esc(c.name)}</b></div><span class="mono small">${esc(c.detail || '')}</span></div>`).join('') +
        `<div class="set-row"><b>${esc(t('set.jobsDir'))}</b><span class="mono small">${esc(doctor && doctor.jobsRoot)}</span></div>`;
      for (const b of $$('[data-install]', host)) b.onclick = () => install(tools[Number(b.dataset.install)].id, b);
      for (const b of $$('[data-cancel]', host)) b.onclick = () => api.post(`/api/tools/${encodeURIComponent(tools[Number(b.dataset.cancel)].id)}/cancel`).catch(() => {});
      const missing = tools.filter((x) => !x.installed && !toolBusy(x) && !x.unavailable);
      const all = $('.install-all', pane);
      all.innerHTML = missing.length > 1 ? `<button class="btn primary" id="installAll">${esc(t('tools.installAll', missing.length))}</button>` : '';
      if (missing.length > 1) $('#installAll', all).onclick = (e) => { e.target.disabled = true; for (const x of missing) install(x.id, null); };
      // Requirements start probe processes: read them again only when a tool's state changed.
      const key = tools.map((x) => `${x.id}:${x.installed}:${x.state}`).join('|');
      if (key !== lastKey) {
        lastKey = key;
        await drawRequirements();
      }
    };
    S.onTools = () => { if (pane.isConnected && pane.dataset.tab === 'diag') drawTools(); };
    await drawTools();
  }

  // ---------- help tooltips (hover and focus) ----------
  function wireTips() {
    const tip = document.createElement('div');
    tip.className = 'tip';
    tip.hidden = true;
    document.body.appendChild(tip);
    const show = (el) => {
      tip.textContent = el.getAttribute('data-tip');
      tip.hidden = false;
      const r = el.getBoundingClientRect();
      tip.style.left = Math.max(8, Math.min(window.innerWidth - 328, r.left - 150)) + 'px';
      tip.style.top = r.bottom + 6 + 'px';
    };
    const hide = () => { tip.hidden = true; };
    document.addEventListener('mouseover', (e) => { const el = e.target.closest && e.target.closest('[data-tip]'); if (el) show(el); });
    document.addEventListener('mouseout', (e) => { if (e.target.closest && e.target.closest('[data-tip]')) hide(); });
    document.addEventListener('focusin', (e) => { if (e.target.matches && e.target.matches('[data-tip]')) show(e.target); });
    document.addEventListener('focusout', hide);
  }

  wireTips();
  start().catch((e) => {
    document.body.textContent = e && e.message ? e.message : String(e);
  });
})();
