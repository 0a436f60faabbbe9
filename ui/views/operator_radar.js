// Operator readiness, radar and live telemetry

const OPERATOR_PHASE_LABELS = {
  pending: 'en attente', starting: 'démarrage', preflight: 'préflight', gate_green: 'gate vert', gate_red: 'gate rouge',
  agent_working: 'travaille', agent_settled: 'réponse stabilisée', agent_timeout: 'délai dépassé', interrupting: 'arrêt demandé',
  quiesced: 'arrêt confirmé', pilot_stopped: 'pilote arrêté', succeeded: 'terminée', failed: 'échec', cancelled: 'annulée',
  timeout: 'délai dépassé', interrupted: 'interrompue',
};
const OPERATOR_CHIP_STATUSES = ['running', 'succeeded', 'failed', 'paused', 'pending', 'assigned', 'done'];

function operatorPhaseLabel(value) {
  if (value === null || value === undefined || value === '') return 'état inconnu';
  const key = String(value);
  return Object.prototype.hasOwnProperty.call(OPERATOR_PHASE_LABELS, key) ? OPERATOR_PHASE_LABELS[key] : key.replace(/_/g, ' ');
}

function operatorNum(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function setReadyCell(id, text, cls) {
  const el = $(id);
  el.textContent = text;
  el.className = cls || '';
}

async function pollOperatorReadiness(force = false) {
  if (!invoke || !$('operatorReadyBuild') || !$('operatorReadyConsult') || !$('operatorReadyHint')) return;
  if (!force && Date.now() - OPERATOR_READY_AT < OPERATOR_READY_MIN_MS) return;
  OPERATOR_READY_AT = Date.now();
  const team = NODES.filter((n) => n.sel && n.id !== 'chef').map((n) => n.id);
  try {
    const r = (await invoke('operator_project_readiness', { projectId: ORCH_PROJECT_ID || null, agents: team.length ? team : null })) || {};
    const ids = (list) => (Array.isArray(list) && list.length ? list.join('+') : '—');
    const build = Array.isArray(r.usableBuildAgents) ? r.usableBuildAgents : [];
    if (r.buildReady) setReadyCell('operatorReadyBuild', 'VERT · ' + ids(build), 'ok');
    else if (build.length) setReadyCell('operatorReadyBuild', 'partiel · ' + ids(build), 'partial');
    else setReadyCell('operatorReadyBuild', '— · workers', 'bad');
    if (r.consultOnlyReady) setReadyCell('operatorReadyConsult', 'VERT · ' + ids(r.usableConsultAgents), 'ok');
    else setReadyCell('operatorReadyConsult', '— · manuels', 'partial');
    setText('operatorReadyHint', r.hint || `${r.projectName || r.projectId || 'vudizuz'} · chemins séparés`);
  } catch (e) {
    setReadyCell('operatorReadyBuild', '—', '');
    setReadyCell('operatorReadyConsult', '—', '');
    setText('operatorReadyHint', 'Readiness indisponible · ' + boundedUiError(e));
  }
}

function orchNodeById(agent) {
  const id = String(agent || '').toLowerCase();
  return id ? NODES.find((n) => n.id.toLowerCase() === id) || null : null;
}

function paintOrchCardState(node, cls, text) {
  const card = document.querySelector(`#orchAgents .orch-agent[data-orch-agent="${CSS.escape(node.id)}"] .orch-agent-state`);
  if (!card) return;
  card.className = 'orch-agent-state ' + cls;
  card.textContent = text;
}

function operatorFilmChipHtml(chip) {
  const c = chip || {};
  const status = OPERATOR_CHIP_STATUSES.includes(c.status) ? c.status : 'idle';
  let text = esc(c.status || 'idle');
  if (c.taskId) text += ' · ' + esc(c.taskId);
  if (c.phase) text += ' · ' + esc(operatorPhaseLabel(c.phase));
  if (operatorNum(c.elapsedSecs) > 0) text += ' · ' + esc(formatWorkElapsed(c.elapsedSecs));
  if (operatorNum(c.turns) || operatorNum(c.gateRuns)) text += ` · ${operatorNum(c.turns)}t/${operatorNum(c.gateRuns)}g`;
  if (c.overdue) text += ' · délai dépassé';
  return `<span class="operator-film-chip ${status}${c.overdue ? ' failed' : ''}"><b>${esc(c.agent || '?')}</b> ${text}</span>`;
}

function operatorFilmBoxHtml(film, projectId) {
  if (!film.length) return '';
  return `<div class="operator-film"><div class="operator-film-caption">Équipe · ${esc(projectId || 'mission')}</div>${film.map(operatorFilmChipHtml).join('')}</div>`;
}

function operatorRadarRowHtml(row) {
  const x = row || {};
  const blocked = !!x.buildHandoffPresent && !x.buildHandoffIntegrityVerified;
  let cls = 'done';
  let pill = x.status || 'done';
  if (blocked) { cls = 'blocked'; pill = 'intégrité'; }
  else if (x.running) { cls = 'live'; pill = 'live'; }
  else if (x.supervisionActive) { cls = 'auto'; pill = 'auto'; }
  else if (x.paused) { cls = 'pause'; pill = 'pause'; }
  const parts = [x.hint || x.stage || x.status || ''];
  if (x.planPresent) parts.push(`${operatorNum(x.completedTasks)}/${operatorNum(x.totalTasks)} étapes · ${operatorNum(x.progressPercent)}%`);
  const task = x.activeTask;
  if (task && typeof task === 'object') {
    parts.push(`${task.agent || 'agent'} · ${task.taskId || 'tâche'} · ${operatorPhaseLabel(task.phase)} · ${formatWorkElapsed(task.elapsedSecs)}${task.overdue ? ' · DÉLAI DÉPASSÉ' : ''}`);
  }
  if (x.planPresent) parts.push(`${operatorNum(x.turnsTotal)} tours · ${operatorNum(x.gateRuns)} gates${operatorNum(x.failovers) > 0 ? ` · ${operatorNum(x.failovers)} relève(s)` : ''}`);
  const meta = parts.filter((p) => p !== '' && p !== null && p !== undefined).join(' · ');
  return `<div class="operator-radar-row ${cls}"><div class="who">${esc(x.projectId || '?')} · ${esc(x.agents || '?')} <span class="pill${cls === 'done' ? ' done' : ''}">${esc(pill)}</span></div><div class="meta">${esc(meta)}</div></div>`;
}

function renderOperatorFilmOverlay() {
  const list = $('operatorRadarList');
  if (!list) return;
  const chips = Object.values(OPERATOR_FILM_LIVE);
  let box = list.querySelector('.operator-film.stream');
  if (!chips.length) {
    if (box) box.remove();
    return;
  }
  if (!box) {
    box = document.createElement('div');
    box.className = 'operator-film stream';
    list.prepend(box);
  }
  box.innerHTML = '<div class="operator-film-caption">Stream live · orchestrator:event</div>'
    + chips.map((c) => `<span class="operator-film-chip ${esc(c.status)}"><b>${esc(c.agent)}</b> ${esc(c.status)}${c.taskId ? ' · ' + esc(c.taskId) : ''}</span>`).join('');
}

function switchOperatorWorkingMode(title, detail) {
  const body = document.body.classList;
  const wasOurs = OPERATOR_WORK_TITLES.includes(($('workToastTitle') || {}).textContent);
  if (!body.contains('working') || wasOurs) OPERATOR_WORK_OWNED = true;
  setWorkingMode(true, title, detail);
}

function releaseOperatorWorkingMode() {
  if (!OPERATOR_WORK_OWNED) return;
  if (orchMissionActive() || ORCH_BUILD_ACTIVE || ORCH_OPERATOR_BUSY) return;
  OPERATOR_WORK_OWNED = false;
  // Another view may have taken the toast over meanwhile: leave it then.
  if (OPERATOR_WORK_TITLES.includes(($('workToastTitle') || {}).textContent)) setWorkingMode(false);
}

function clearOperatorCardOverlay() {
  if (!ORCH_RADAR_AGENT_OVERLAY) return;
  ORCH_RADAR_AGENT_OVERLAY = false;
  renderOrchAgents();
}

function wantOperatorPoll(ms) {
  if (ms !== ORCH_OPERATOR_POLL_MS) scheduleOperatorPoll(ms);
}

async function pollOperatorRadar() {
  if (!invoke || !$('operatorRadarBadge') || !$('operatorRadarHeadline') || !$('operatorRadarList')) return;
  let radar;
  try {
    radar = (await invoke('operator_execution_radar', { limit: 6 })) || {};
  } catch (e) {
    clearOperatorCardOverlay();
    renderOperatorLive(null);
    setText('operatorRadarHeadline', 'Radar indisponible · ' + boundedUiError(e));
    const badge = $('operatorRadarBadge');
    badge.textContent = '—';
    badge.className = '';
    return;
  }
  const summary = radar.summary || {};
  const running = operatorNum(summary.running);
  const paused = operatorNum(summary.paused);
  const supervised = operatorNum(summary.supervised);
  setText('operatorRadarHeadline', radar.headline || 'Radar Operator');
  const badge = $('operatorRadarBadge');
  if (running > 0) { badge.textContent = `${running} LIVE`; badge.className = 'live'; }
  else if (supervised > 0) { badge.textContent = `${supervised} AUTO`; badge.className = 'auto'; }
  else if (paused > 0) { badge.textContent = `${paused} PAUSE`; badge.className = 'pause'; }
  else { badge.textContent = 'CALME'; badge.className = ''; }
  const executions = Array.isArray(radar.executions) ? radar.executions.filter((x) => x && typeof x === 'object') : [];
  const live = executions.find((x) => x.running) || executions.find((x) => x.paused) || executions.find((x) => x.supervisionActive) || null;
  renderOperatorLive(live);
  const own = executions.find((x) => x.running && x.projectId === ORCH_PROJECT_ID);
  const projectFilm = own && !orchMissionActive() && !ORCH_BUILD_ACTIVE && Array.isArray(own.agentFilm) ? own.agentFilm : [];
  clearOperatorCardOverlay();
  const source = live || executions[0];
  let film = source && Array.isArray(source.agentFilm) && source.agentFilm.length ? source.agentFilm : null;
  if (!film) film = Array.isArray(radar.film) ? radar.film : [];
  const filmBox = operatorFilmBoxHtml(film, source ? source.projectId : '');
  const list = $('operatorRadarList');
  if (!executions.length) {
    list.innerHTML = filmBox + '<div class="operator-radar-empty">Aucune exécution récente · le GO MCP apparaîtra ici.</div>';
    renderOperatorFilmOverlay();
    if (!Object.keys(OPERATOR_FILM_LIVE).length) releaseOperatorWorkingMode();
    wantOperatorPoll(Object.keys(OPERATOR_FILM_LIVE).length ? 450 : 2000);
    return;
  }
  list.innerHTML = filmBox + executions.slice(0, 5).map(operatorRadarRowHtml).join('');
  renderOperatorFilmOverlay();
  if (projectFilm.length) {
    ORCH_RADAR_AGENT_OVERLAY = true;
    for (const chip of projectFilm) {
      const node = chip && orchNodeById(chip.agent);
      if (!node) continue;
      if (chip.status === 'running') paintOrchCardState(node, 'running', 'en mission · ' + (chip.taskId || 'GO'));
      else if (chip.status === 'succeeded') paintOrchCardState(node, 'settled', 'tâche verte · ' + (chip.taskId || ''));
      else if (chip.status === 'failed') paintOrchCardState(node, 'failed', 'échec · ' + (chip.reason || chip.taskId || ''));
    }
  }
  if (running > 0 && !ORCH_BUILD_ACTIVE && !orchMissionActive()) {
    const working = film.filter((c) => c && c.status === 'running').map((c) => c.agent).filter(Boolean);
    const first = executions.find((x) => x.running) || {};
    const detail = working.length ? `${working.join(' + ')} travaillent` : (first.hint || `${first.projectId || '?'} · ${first.agents || '?'}`);
    switchOperatorWorkingMode('Operator GO', detail);
  } else if (running === 0) {
    releaseOperatorWorkingMode();
  }
  wantOperatorPoll(running > 0 || paused > 0 ? 450 : 2000);
}

function renderOperatorLive(row) {
  const block = $('operatorLive');
  if (!block) return;
  if (!row || row.terminal) {
    const wasShown = block.classList.contains('show');
    block.classList.remove('show');
    if (wasShown) {
      if (!orchFirstReceiptDone() && ORCH_LAST_SYNTHESIS) setOrchState('green', 'Consultation scellée');
      if (!orchMissionActive()) setOrchComposerMode(ORCH_LAST_SYNTHESIS ? 'synthesis' : '');
      updateOrchPrimaryLabel();
    }
    return;
  }
  block.classList.add('show');
  const task = row.activeTask && typeof row.activeTask === 'object' ? row.activeTask : null;
  const total = Math.max(0, operatorNum(row.totalTasks));
  const done = Math.max(0, operatorNum(row.completedTasks));
  const percent = Math.min(100, Math.max(0, operatorNum(row.progressPercent)));
  const elapsed = row.elapsedSecs !== undefined && row.elapsedSecs !== null ? operatorNum(row.elapsedSecs) : operatorNum(row.planElapsedSecs);
  const activity = operatorNum(row.lastActivityAgeSecs);
  setText('operatorLiveTitle', `${row.projectId || 'Mission'} · ${row.executionId || 'Operator'}`);
  setText('operatorLiveStage', operatorPhaseLabel((task && task.phase) || row.stage || row.status));
  setText('operatorLiveAgent', task ? `${task.agent || 'agent'} · ${task.taskId || 'tâche'}` : (row.agents || 'Préparation'));
  setText('operatorLiveElapsed', formatWorkElapsed(elapsed));
  setText('operatorLiveActivity', activity > 0 ? 'il y a ' + formatWorkElapsed(activity) : 'maintenant');
  const deadline = $('operatorLiveDeadline');
  deadline.className = '';
  if (row.deadlineState === 'overdue') { deadline.textContent = 'dépassée'; deadline.className = 'bad'; }
  else if (row.deadlineState === 'active') deadline.textContent = formatWorkElapsed(row.deadlineRemainingSecs) + ' restante';
  else deadline.textContent = 'aucune active';
  const heart = $('operatorLiveHeartbeat');
  const state = row.heartbeatState || 'missing';
  if (state === 'fresh') heart.textContent = 'active' + (row.heartbeatAgeSecs !== undefined && row.heartbeatAgeSecs !== null ? ' · ' + formatWorkElapsed(row.heartbeatAgeSecs) : '');
  else if (state === 'stale') heart.textContent = 'retardée';
  else if (state === 'stopped') heart.textContent = 'arrêtée';
  else heart.textContent = 'non attachée';
  heart.className = state === 'stale' ? 'bad' : (state === 'missing' ? 'warn' : '');
  const bar = $('operatorLiveProgress');
  const max = Math.max(1, total);
  bar.setAttribute('aria-valuemax', String(max));
  bar.setAttribute('aria-valuenow', String(Math.min(done, max)));
  const inner = bar.querySelector('i');
  if (inner) inner.style.width = percent + '%';
  const phase = task ? operatorPhaseLabel(task.phase) : (row.hint || row.stage || 'en cours');
  setText('operatorLiveNote', `${done} / ${total} étape${total > 1 ? 's' : ''} · ${percent}% · ${phase}`);
  setText('orchHint', task ? `${task.agent || 'agent'} · ${task.taskId || 'tâche'} · ${operatorPhaseLabel(task.phase)}` : (row.hint || 'Mission Operator en cours'));
  const label = operatorPhaseLabel((task && task.phase) || row.stage || 'agent_working');
  setOrchState('running', label.charAt(0).toUpperCase() + label.slice(1));
  const stage = String(row.stage || row.status || '');
  let flow = 'consult';
  if (/proof|verif|gate/.test(stage)) flow = 'proof';
  else if (/build|construct/.test(stage)) flow = 'build';
  else if (/synth/.test(stage)) flow = 'synth';
  setOrchFlow(flow);
  syncOrchJournalLive(row);
  setOrchComposerMode('live');
  updateOrchPrimaryLabel();
}

function applyOperatorFilmEvent(event) {
  const ev = event && typeof event === 'object' ? event : {};
  const taskId = ev.taskId ? String(ev.taskId) : '';
  let agent = String(ev.agent || '').trim();
  if (!agent && taskId && OPERATOR_FILM_TASK_AGENT[taskId]) agent = OPERATOR_FILM_TASK_AGENT[taskId];
  if (agent && taskId && ['task_started', 'routed', 'failover'].includes(ev.kind)) OPERATOR_FILM_TASK_AGENT[taskId] = agent;
  let status = '';
  if (agent) {
    if (ev.kind === 'task_finished') status = ev.status === 'green' || ev.status === 'succeeded' ? 'succeeded' : 'failed';
    else if (ev.kind === 'failover') status = 'running';
    else if (ev.status === 'blocked' || ev.status === 'red') status = 'failed';
    else status = 'running';
    OPERATOR_FILM_LIVE[agent.toLowerCase()] = { agent, taskId, status, message: ev.message || '', ts: Date.now() };
  }
  if (ev.kind === 'finished') {
    setTimeout(() => {
      OPERATOR_FILM_LIVE = {};
      OPERATOR_FILM_TASK_AGENT = {};
      pollOperatorRadar();
    }, 400);
  }
  renderOperatorFilmOverlay();
  const node = agent ? orchNodeById(agent) : null;
  if (node) {
    if (status === 'running') paintOrchCardState(node, 'running', 'stream · ' + (taskId || 'plan'));
    else if (status === 'succeeded') paintOrchCardState(node, 'settled', 'vert · ' + taskId);
    else if (status === 'failed') paintOrchCardState(node, 'failed', 'échec · ' + taskId);
  }
  if ((ev.kind === 'task_started' || ev.kind === 'dispatch') && !orchMissionActive()) {
    const detail = agent ? `${agent} · ${ev.message || taskId || 'en cours'}` : (ev.message || 'Plan en cours');
    switchOperatorWorkingMode('Operator / plan', detail);
  }
}
