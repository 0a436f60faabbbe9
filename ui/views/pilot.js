// Pilote view, with the journal pieces the Plans view shares

function receiptDate(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '—';
  return new Date(n * 1000).toLocaleString('fr-FR', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
}

function clockText(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

function eventClass(status) {
  if (status === 'green') return 'green';
  if (status === 'red' || status === 'blocked') return 'red';
  return 'running';
}

function appendLogEntry(logId, status, title, message) {
  const log = $(logId);
  if (!log) return;
  if (log.querySelector('.pilot-log-empty')) log.textContent = '';
  const row = document.createElement('div');
  row.className = 'pilot-event ' + eventClass(status);
  const time = document.createElement('time');
  time.textContent = twoDigitTime(new Date());
  const dot = document.createElement('span');
  dot.className = 'dot';
  const text = document.createElement('div');
  text.className = 'pilot-event-text';
  const b = document.createElement('b');
  b.textContent = title;
  const msg = document.createElement('span');
  msg.textContent = message === null || message === undefined ? '' : String(message);
  text.append(b, msg);
  row.append(time, dot, text);
  log.append(row);
  log.scrollTop = log.scrollHeight;
}

function showViewError(id, message) {
  const el = $(id);
  if (!el) return;
  el.textContent = message || '';
  el.classList.toggle('show', !!message);
}

// A one-second display of the seconds elapsed since `startedAt()`, replacing
// the `previous` timer; gives the new timer.
function startElapsedClock(previous, metricId, startedAt) {
  if (previous) clearInterval(previous);
  const tick = () => setText(metricId, clockText(nowSecs() - startedAt()));
  tick();
  return setInterval(tick, 1000);
}

// Work that another process runs on the state home, which a start of the
// view would be refused for: shown running there with its pid and start
// (also on the view's clock), with neither start nor stop here (no stop from
// here reaches it).
function showRunElsewhere(view, work) {
  $(view + 'Start').disabled = true;
  $(view + 'Stop').disabled = true;
  const badge = $(view + 'State');
  badge.className = 'pilot-state running elsewhere';
  badge.textContent = 'Autre processus';
  setText(view + 'RunLabel', [elsewhereLine(work), elsewhereStart(work)].filter(Boolean).join(' · '));
}

// Once that work has ended, the view reads as idle again, its clock back at
// zero: that run's time is not this view's. Whether it showed such work.
function leaveRunElsewhere(view, idleLabel) {
  if (!$(view + 'State').classList.contains('elsewhere')) return false;
  setText(view + 'RunLabel', idleLabel);
  setText(view + 'MetricTime', clockText(0));
  return true;
}

// Fills `boxId` with one receipt block per row of a history command.
async function loadReceipts(boxId, command, emptyText, fill) {
  if (!invoke) return;
  const box = $(boxId);
  try {
    const rows = await invoke(command, {});
    box.textContent = '';
    if (!Array.isArray(rows) || !rows.length) {
      box.append(emptyLine(emptyText));
      return;
    }
    for (const r of rows) {
      const item = document.createElement('div');
      item.className = 'pilot-receipt';
      fill(item, r);
      box.append(item);
    }
  } catch (e) {
    box.textContent = '';
    box.append(emptyLine('Historique : ' + e));
  }
}

function emptyLine(text) {
  const div = document.createElement('div');
  div.className = 'pilot-log-empty';
  div.textContent = text;
  return div;
}

// ---------- Pilote view ----------

let PILOT_RUN_ID = null;
let PILOT_STARTED_AT = 0;
let PILOT_CLOCK = null;
let PILOT_PANES = [];

const PILOT_TITLES = {
  queued: 'File', started: 'Démarrage', gate: 'Gate', dispatch: 'Injection', settled: 'Agent',
  timeout: 'Timeout', stopped: 'Arrêt', stop: 'Arrêt', error: 'Erreur',
};

// A state badge of kind "running", "green", "red" or none; the working mode
// is on only while running.
function setRunBadge(id, kind, label, runningTitle, detail) {
  const el = $(id);
  el.className = ('pilot-state ' + (kind || '')).trim();
  el.textContent = label;
  const on = kind === 'running';
  setWorkingMode(on, on ? runningTitle : 'En cours', label || detail);
}

function setPilotState(kind, label) {
  setRunBadge('pilotState', kind, label, 'Pilote en cours', 'Correction jusqu\'au vert');
}

function pilotNum(id, fallback) {
  const el = $(id);
  const n = parseInt(el ? el.value : '', 10);
  return Number.isFinite(n) ? n : fallback;
}

function pilotError(message) {
  showViewError('pilotError', message);
}

async function refreshPilotPanes() {
  if (!invoke) return;
  const keep = $('pilotTarget').value;
  const button = $('pilotRefresh');
  button.disabled = true;
  try {
    const panes = await invoke('pilot_panes', {});
    PILOT_PANES = Array.isArray(panes) ? panes : [];
    renderPilotPaneOptions(keep);
  } catch (e) {
    PILOT_PANES = [];
    const select = $('pilotTarget');
    select.textContent = '';
    select.append(new Option('tmux indisponible', ''));
    pilotError('tmux : ' + e);
  } finally {
    button.disabled = false;
  }
}

function renderPilotPaneOptions(preferred) {
  const agent = $('pilotAgent').value;
  const select = $('pilotTarget');
  const panes = PILOT_PANES.filter((p) => paneMatchesAgent(agent, p));
  select.textContent = '';
  if (panes.length) {
    select.append(new Option(`Sélectionner une session ${agent}`, ''));
    for (const p of panes) select.append(new Option(`${p.label} · ${p.currentCommand} · ${p.state}`, p.target));
    if (preferred && panes.some((p) => p.target === preferred)) select.value = preferred;
    else if (panes.length === 1) select.value = panes[0].target;
  } else {
    select.append(new Option(`Aucune session ${agent} détectée`, ''));
  }
  syncPilotPane();
}

function syncPilotPane() {
  const target = $('pilotTarget').value;
  const pane = target ? PILOT_PANES.find((p) => p.target === target) : null;
  if (!pane) return;
  if (pane.currentPath) $('pilotProject').value = pane.currentPath;
  const agent = ROSTER.find((e) => paneMatchesAgent(e.id, pane));
  if (agent) $('pilotAgent').value = agent.id;
}

function splitList(text, separators) {
  return String(text || '').split(separators).map((s) => s.trim()).filter((s) => s !== '');
}

function pilotRequest() {
  return {
    agent: $('pilotAgent').value,
    target: $('pilotTarget').value,
    project: $('pilotProject').value.trim(),
    objective: $('pilotObjective').value.trim(),
    allowedPaths: splitList($('pilotPaths').value, /[\r\n,]+/),
    gateCommands: splitList($('pilotGates').value, /[\r\n]+/),
    maxTurns: pilotNum('pilotTurns', 5),
    totalTimeoutSecs: pilotNum('pilotTotal', 900),
    turnTimeoutSecs: pilotNum('pilotTurnTimeout', 240),
    gateTimeoutSecs: pilotNum('pilotGateTimeout', 120),
    settleSecs: 8,
  };
}

function validatePilotRequest(r) {
  if (!r.agent) return 'Sélectionne un agent.';
  if (!r.target) return 'Aucun panneau tmux sélectionné.';
  if (!r.project) return 'Le dossier projet est obligatoire.';
  if (!r.objective) return 'L\'objectif est obligatoire.';
  if (!r.allowedPaths.length) return 'Ajoute au moins un chemin autorisé.';
  if (!r.gateCommands.length) return 'Ajoute au moins un gate objectif.';
  if (r.maxTurns < 1 || r.maxTurns > 20) return 'Le nombre de tours doit être compris entre 1 et 20.';
  if (r.totalTimeoutSecs < 30) return 'La durée totale doit être d\'au moins 30 secondes.';
  if (r.turnTimeoutSecs <= 8) return 'Le timeout d\'un tour doit dépasser 8 secondes.';
  return '';
}

function lastPathSegment(path) {
  const parts = String(path || '').split(/[\\/]/).filter((s) => s !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

async function startPilot() {
  const request = pilotRequest();
  const invalid = validatePilotRequest(request);
  pilotError(invalid);
  if (invalid) return;
  $('pilotStart').disabled = true;
  $('pilotStop').disabled = false;
  $('pilotLog').textContent = '';
  PILOT_STARTED_AT = nowSecs();
  startPilotClock();
  setPilotState('running', 'En cours');
  setText('pilotRunLabel', `${request.agent} · ${lastPathSegment(request.project)}`);
  addPilotEvent({ kind: 'queued', status: 'running', turn: 0, message: 'Démarrage demandé' });
  try {
    const result = (await invoke('pilot_start', { request })) || {};
    PILOT_RUN_ID = result.runId || PILOT_RUN_ID;
    if (result.success) setPilotState('green', 'Gate vert');
    else setPilotState('red', 'Arrêté');
  } catch (e) {
    setPilotState('red', 'Bloqué');
    pilotError('Pilote : ' + e);
    addPilotEvent({ kind: 'error', status: 'red', turn: 0, message: String(e) });
  }
  await loadPilotStatus();
  await loadPilotHistory();
}

async function stopPilot() {
  $('pilotStop').disabled = true;
  try {
    const runId = await invoke('pilot_stop', {});
    addPilotEvent({ kind: 'stop', status: 'red', turn: 0, message: `Arrêt demandé · ${runId}` });
  } catch (e) {
    pilotError('Arrêt : ' + e);
  }
}

function handlePilotEvent(event) {
  const p = event && event.payload;
  if (!p) return;
  if (p.runId) PILOT_RUN_ID = p.runId;
  if (p.kind === 'started' && !PILOT_STARTED_AT) {
    PILOT_STARTED_AT = nowSecs();
    startPilotClock();
  }
  const turn = Number(p.turn) || 0;
  if (turn !== 0) setText('pilotMetricTurn', `${turn} / ${$('pilotTurns').value}`);
  if (p.gateRuns !== undefined && p.gateRuns !== null) setText('pilotMetricGates', String(p.gateRuns));
  addPilotEvent(p);
  if (p.status === 'green') setPilotState('green', 'Gate vert');
  else if (p.kind === 'stopped' || p.status === 'blocked') setPilotState('red', 'Arrêté');
  else setPilotState('running', 'En cours');
}

function addPilotEvent(p) {
  const turn = Number(p.turn) || 0;
  const title = (PILOT_TITLES[p.kind] || 'Pilote') + (turn !== 0 ? ` · tour ${turn}` : '');
  appendLogEntry('pilotLog', p.status, title, p.message);
}

function startPilotClock() {
  PILOT_CLOCK = startElapsedClock(PILOT_CLOCK, 'pilotMetricTime', () => PILOT_STARTED_AT);
}

function stopPilotClock() {
  if (PILOT_CLOCK) clearInterval(PILOT_CLOCK);
  PILOT_CLOCK = null;
}

// The view's status. `polled`: the read of the view's follow, which leaves
// the view as it is unless work runs elsewhere or just ended there.
async function loadPilotStatus(polled = false) {
  if (!invoke) return;
  try {
    const st = (await invoke('pilot_status', {})) || {};
    const other = st.active ? null : workElsewhere(st, 'pilot');
    if (polled && !other && !$('pilotState').classList.contains('elsewhere')) return;
    if (other) {
      PILOT_STARTED_AT = Number(other.startedAt) || nowSecs();
      showRunElsewhere('pilot', other);
      startPilotClock();
    } else if (st.active) {
      PILOT_RUN_ID = st.runId || PILOT_RUN_ID;
      PILOT_STARTED_AT = Number(st.startedAt) || nowSecs();
      $('pilotStart').disabled = true;
      $('pilotStop').disabled = false;
      setPilotState('running', 'En cours');
      setText('pilotRunLabel', `${st.agent || ''} · ${st.runId || ''}`);
      startPilotClock();
    } else {
      $('pilotStart').disabled = false;
      $('pilotStop').disabled = true;
      stopPilotClock();
      if (leaveRunElsewhere('pilot', 'Aucune boucle active')) PILOT_STARTED_AT = 0;
      if ($('pilotState').classList.contains('running')) setPilotState('', 'Prêt');
    }
  } catch (e) {
    if (!polled) pilotError('État pilote : ' + e);
  }
}

function loadPilotHistory() {
  return loadReceipts('pilotHistory', 'pilot_history', 'Aucun reçu.', (item, r) => {
    item.innerHTML = `<b>${esc(r.agent)} · ${esc(r.project)}</b>`
      + `<span class="${r.success ? 'ok' : 'ko'}">${r.success ? 'VERT' : esc(r.reason)}</span>`
      + `<small>${esc(receiptDate(r.finishedAt))} · ${esc(r.turns)} tour(s)</small>`
      + `<small>${esc(r.gateRuns)} gate(s)</small>`;
  });
}

function initPilot() {
  const agents = $('pilotAgent');
  agents.textContent = '';
  for (const e of ROSTER) agents.append(new Option(e.display || e.id, e.id));
  if (ROSTER.some((e) => e.id === 'codex')) agents.value = 'codex';
  agents.addEventListener('change', () => renderPilotPaneOptions(''));
  renderPilotPaneOptions('');
  $('pilotRefresh').addEventListener('click', refreshPilotPanes);
  $('pilotTarget').addEventListener('change', syncPilotPane);
  $('pilotStart').addEventListener('click', startPilot);
  $('pilotStop').addEventListener('click', stopPilot);
  $('pilotTurns').addEventListener('input', () => setText('pilotMetricTurn', `0 / ${$('pilotTurns').value}`));
  if (listen) listen('pilot:event', handlePilotEvent);
}
