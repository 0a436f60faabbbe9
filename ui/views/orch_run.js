// Ruvezidoz view: consultation run and live journal

let ORCH_WORK_PLAN = null;
let ORCH_USAGE = { cloud: 0, local: 0, messages: 0 };

const ORCH_AGENT_STATE_LABELS = {
  queued: 'préparé',
  injected: 'au travail',
  settled: 'terminé',
  timeout: 'délai',
  cancelled: 'annulé',
  failed: 'échec',
};
const orchAgentStateLabel = (state) => ORCH_AGENT_STATE_LABELS[state] || 'assigné';
const orchStateClass = (state) => (/^[a-z_]+$/.test(state || '') ? state : '');

function nodeColor(agent) {
  const node = NODES.find((n) => n.id === agent);
  return node ? node.color : '#7c5cff';
}

function tok(text) {
  return Math.round(String(text || '').length / 4);
}

function orchDot(color) {
  const dot = document.createElement('span');
  dot.className = 'dot';
  dot.style.background = color;
  return dot;
}

function orchCard(className, nameParts, textNode) {
  const card = document.createElement('div');
  card.className = className;
  const name = document.createElement('div');
  name.className = 'or-name';
  name.append(...nameParts);
  const text = document.createElement('div');
  text.className = 'or-text';
  if (textNode) text.append(textNode);
  card.append(name, text);
  return card;
}

function orchFormatted(text) {
  const span = document.createElement('span');
  span.innerHTML = fmt(text);
  return span;
}

function scrollOrchJournal() {
  const body = $('orBody');
  body.scrollTop = body.scrollHeight;
}

function orchJournalHoldsBuild() {
  return !!document.querySelector('#orBody .orch-build-receipt, #orBody #orchBuildProgress, #orBody .orch-build-progress');
}

function resetOrchRuntime() {
  for (const node of NODES) {
    node.runtimeState = '';
    node.runtimeDeadline = 0;
    node.runtimeDetail = '';
  }
}

function handleOrchAgentState(payload) {
  if (!payload) return;
  const node = NODES.find((n) => n.id === payload.agent);
  if (!node) return;
  node.runtimeState = payload.state || '';
  node.runtimeDeadline = Number(payload.deadlineAt) || 0;
  node.runtimeDetail = orchBoundedText(payload.detail);
  renderOrchAgents();
  renderOrchWorkPlan();
  updateOrchActiveBanner(ORCH_BANNER_STAGE);
  const red = { timeout: 'Délai atteint', cancelled: 'Annulée', failed: 'Échec agent' }[node.runtimeState];
  if (red) setOrchState('red', red);
}

function handleOrchWorkPlan(payload) {
  if (!payload || !Array.isArray(payload.assignments)) return;
  ORCH_WORK_PLAN = payload;
  renderOrchWorkPlan();
}

function orchAssignments() {
  return ORCH_WORK_PLAN && Array.isArray(ORCH_WORK_PLAN.assignments) ? ORCH_WORK_PLAN.assignments : [];
}

function renderOrchWorkPlan() {
  const panel = $('orchWorkPlan');
  const list = orchAssignments();
  panel.textContent = '';
  if (!list.length) {
    panel.classList.remove('show');
    return;
  }
  const plural = list.length > 1 ? 's' : '';
  const head = document.createElement('div');
  head.className = 'orch-work-head';
  const title = document.createElement('div');
  const strong = document.createElement('b');
  strong.textContent = `Plan partagé · ${list.length} lot${plural} exclusif${plural}`;
  const sub = document.createElement('span');
  sub.textContent = `${ORCH_WORK_PLAN.assignmentContractsDistinct ? 'Périmètres distincts' : 'Répartition non prouvée'} · lié à cette mission`;
  title.append(strong, sub);
  const sha = document.createElement('code');
  sha.textContent = ORCH_WORK_PLAN.sha256 ? String(ORCH_WORK_PLAN.sha256).slice(0, 12) : 'sans empreinte';
  sha.title = 'Empreinte SHA-256 du plan exact';
  head.append(title, sha);
  const grid = document.createElement('div');
  grid.className = 'orch-work-lots';
  for (const a of list) {
    const node = NODES.find((n) => n.id === a.agent);
    const state = orchStateClass(node && node.runtimeState);
    const lot = document.createElement('div');
    lot.className = 'orch-work-lot ' + (state || 'assigned');
    const line = document.createElement('div');
    const place = document.createElement('b');
    place.textContent = `${a.ordinal || 1}/${a.total || list.length}`;
    const label = document.createElement('em');
    label.className = state;
    label.textContent = orchAgentStateLabel(state);
    line.append(place, document.createTextNode(` ${a.agent || ''} `), label);
    const role = document.createElement('div');
    role.textContent = a.role || 'lot dédié';
    const scope = document.createElement('small');
    scope.textContent = a.scope || '';
    scope.title = a.scope || '';
    lot.append(line, role, scope);
    grid.append(lot);
  }
  panel.append(head, grid);
  panel.classList.add('show');
  syncOrchJournalFromPlan();
}

function syncOrchJournalFromPlan() {
  const list = orchAssignments();
  if (!list.length || orchJournalHoldsBuild()) return;
  const body = $('orBody');
  body.querySelectorAll('.orch-idle').forEach((el) => el.remove());
  clearOrchLaunchSkeleton();
  for (const a of list) {
    const id = 'orch-lot-' + (a.agent || '');
    const node = NODES.find((n) => n.id === a.agent);
    const state = node ? node.runtimeState : '';
    let card = document.getElementById(id);
    if (!card) {
      card = orchCard('or-card', [], null);
      card.id = id;
      const final = [...body.querySelectorAll(':scope > .or-card.final')].find((c) => !c.id.startsWith('orch-lot-'));
      body.insertBefore(card, final || null);
    }
    card.classList.toggle('final', state === 'settled');
    const name = card.querySelector('.or-name');
    name.textContent = '';
    name.append(orchDot(nodeColor(a.agent)), document.createTextNode(`${a.agent || ''} · ${a.role || 'lot dédié'}`));
    card.querySelector('.or-text').textContent = `${a.scope || ''} · ${orchAgentStateLabel(state)}`;
  }
}

function syncOrchJournalLive(row) {
  const task = row && row.activeTask ? row.activeTask : null;
  const journal = $('operatorLiveJournal');
  const body = $('orBody');
  if (!task) {
    journal.textContent = '';
    return;
  }
  const who = `${task.agent || 'agent'} · ${task.taskId || 'tâche'}`;
  const what = `${operatorPhaseLabel(task.phase)} · ${formatWorkElapsed(task.elapsedSecs)}`;
  journal.textContent = `${who} · ${what}`;
  if (orchJournalHoldsBuild() || body.querySelector('.or-card.final')) return;
  body.querySelectorAll('.orch-idle').forEach((el) => el.remove());
  clearOrchLaunchSkeleton();
  let card = body.querySelector('[data-orch-live-card]');
  if (!card) {
    card = orchCard('or-card', [], null);
    card.dataset.orchLiveCard = '';
  }
  if (body.firstElementChild !== card) body.prepend(card);
  card.querySelector('.or-name').textContent = who;
  card.querySelector('.or-text').textContent = what;
}

function addOrchResp(payload) {
  clearOrchLaunchSkeleton();
  const text = payload && payload.text !== undefined && payload.text !== null ? String(payload.text) : '';
  const node = NODES.find((n) => n.id === payload.agent);
  if (node && node.kind === 'cloud') ORCH_USAGE.cloud += tok(text);
  else ORCH_USAGE.local += tok(text);
  ORCH_USAGE.messages += 1;
  updateOrchUsage();
  $('orBody').append(orchCard('or-card', [orchDot(nodeColor(payload.agent)), document.createTextNode(payload.agent || '')], orchFormatted(text)));
  scrollOrchJournal();
}

function addOrchFinal(receipt, team) {
  const seal = receipt || {};
  ORCH_LAST_SYNTHESIS = String(seal.spec || '').trim();
  ORCH_SYNTH_TASK = orchTaskText();
  ORCH_SYNTH_PROJECT_ID = seal.projectId || ORCH_PROJECT_ID;
  ORCH_CONSULTATION_ID = seal.consultationId || '';
  ORCH_SYNTH_TEAM_SHA = seal.teamSha256 || '';
  ORCH_SYNTH_AGENTS = ((team && team.agents) || []).map(String);
  ORCH_SYNTH_TARGETS = ((team && team.targets) || []).map((t) => ({ agent: String(t.agent), target: String(t.target) }));
  ORCH_SYNTH_INTENT = seal.intent || 'consult_then_build';
  ORCH_SYNTH_HERMES = !!seal.hermesConsultantApplied;
  clearOrchLaunchSkeleton();
  const title = '✦ ' + (ORCH_SYNTH_HERMES ? 'Synthèse consolidée · Hermes + local' : 'Synthèse finale');
  $('orBody').append(orchCard('or-card final', [document.createTextNode(title)], orchFormatted(seal.spec || '')));
  scrollOrchJournal();
  setOrchFlow('build');
  setOrchState('green', 'Consultation scellée');
  if (ORCH_SYNTH_INTENT === 'consult_then_build') {
    $('orchBuild').classList.add('show');
    setText('orchHint', ORCH_SYNTH_HERMES ? 'Synthèse scellée · Hermes + local · GO d\'écriture séparé' : 'Synthèse scellée · lecture seule jusqu\'au GO');
  } else {
    setText('orchHint', 'Consultation read-only scellée · aucune construction autorisée.');
  }
  updateOrchBuildButton();
  updateOrchReadinessStrip();
}

function updateOrchUsage() {
  const number = (n) => Number(n || 0).toLocaleString('fr-FR');
  setText('hudCloud', `~${number(ORCH_USAGE.cloud)} tk`);
  setText('hudLocal', `~${number(ORCH_USAGE.local)} tk`);
  setText('hudMsg', String(ORCH_USAGE.messages));
  setText('hudTip', ORCH_USAGE.cloud === 0 ? 'Forfaits non consommés dans cette mission.' : 'Consommation cloud estimée depuis les sorties capturées.');
  const log = $('hudLog');
  log.textContent = '';
  for (const node of orchSelectedNodes()) {
    const line = document.createElement('div');
    line.className = 'lr';
    const tag = document.createElement('span');
    tag.className = 'lr-tag';
    tag.textContent = node.kind === 'local' ? 'local' : 'forfait';
    line.append(orchDot(node.color), document.createTextNode(node.id + ' '), tag);
    log.append(line);
  }
}

// The consultation of the selected team; answers the seal, or null when it did not seal.
async function dispatchOrch(operatorRequestId = null, operatorRequestSha256 = null, control = null) {
  checkOperatorCancellation(control);
  const requested = orchTaskText();
  if (!requested) {
    $('orchTask').focus();
    return null;
  }
  if (ORCH_SAVE_TIMER) {
    clearTimeout(ORCH_SAVE_TIMER);
    ORCH_SAVE_TIMER = null;
  }
  const run = $('orchRun');
  run.disabled = true;
  const projectId = ORCH_PROJECT_ID;
  const refuse = async (label, code, level, message, strip = true) => {
    setOrchState('red', label);
    await persistOrchUiState('failed', orchTerminalEvent(level, code, message));
    run.disabled = false;
    if (strip) updateOrchReadinessStrip();
    return null;
  };

  let traceId = '';
  try {
    traceId = await invoke('orch_trace_start', { projectId, operatorRequestId });
    await invoke('orch_trace_checkpoint', { traceId, projectId, stage: 'preflight_started' });
  } catch (e) {
    return refuse('Diagnostic indisponible', 'DIAGNOSTIC-START', 'error', 'DIAGNOSTIC-START · ' + String(e), false);
  }
  const checkpoint = (stage) => invoke('orch_trace_checkpoint', { traceId, projectId, stage }).catch(() => {});

  setOrchState('running', 'Préflight');
  persistOrchUiState('preflight');

  if (!(await refreshOrchPanes({ preserveSelectedTargets: !!operatorRequestId }))) {
    await checkpoint('preflight_failed');
    return refuse('Préflight indisponible', 'ORCH-PREFLIGHT', 'error',
      'Préflight : les sessions n\'ont pas pu être rafraîchies · actualise l\'équipe puis réessaie.');
  }
  if (orchTaskText() !== requested) {
    await checkpoint('task_changed');
    setText('orchHint', 'La mission a changé pendant le préflight · relance-la.');
    return refuse('Mission modifiée', 'ORCH-TASK-CHANGED', 'warning', 'La mission a changé pendant le préflight · relance-la.');
  }
  const team = orchSelectedNodes();
  if (!team.length) {
    await checkpoint('preflight_rejected');
    setText('orchHint', 'Sélectionne au moins une IA (bouton « Prendre le prêt »).');
    return refuse('Équipe vide', 'ORCH-EMPTY-TEAM', 'warning', 'Sélectionne au moins une IA (bouton « Prendre le prêt »).');
  }
  const missing = team.filter((n) => n.kind === 'cloud' && !(selectedOrchPane(n) || {}).consultationReady);
  if (missing.length) {
    await checkpoint('preflight_rejected');
    const text = `Session pas prête pour : ${missing.map((n) => n.label || n.id).join(', ')} · ouvre le client officiel, termine le dialogue, puis actualise.`;
    setText('orchHint', text);
    return refuse('Préflight refusé', 'ORCH-SESSION-MISSING', 'warning', text);
  }
  try {
    await invoke('orch_trace_checkpoint', { traceId, projectId, stage: 'sessions_resolved' });
  } catch (e) {
    return refuse('Trace interrompue', 'DIAGNOSTIC-CHECKPOINT', 'error', 'DIAGNOSTIC-CHECKPOINT · ' + String(e), false);
  }

  const agents = team.map((n) => n.id);
  const targets = team.filter((n) => n.kind === 'cloud').map((n) => ({ agent: n.id, target: n.target }));
  setText('orchHint', 'Mission : ' + agents.join(', '));
  resetOrchRuntime();
  ORCH_WORK_PLAN = null;
  renderOrchWorkPlan();
  invalidateOrchSynthesis('');
  setOrchFlow('consult');
  ORCH_USAGE = { cloud: 0, local: 0, messages: 0 };
  updateOrchUsage();
  $('orBody').innerHTML = orchLaunchSkeletonHtml('Préflight validé · contributions en cours…');
  setOrchState('running', 'Lancement');
  setOrchRunning(true, nowSecs() + 180);
  persistOrchUiState('running');

  let sealed = null;
  try {
    checkOperatorCancellation(control);
    const pending = invoke('run_orch', {
      task: requested, projectId, agents, targets,
      operatorRequestId, operatorRequestSha256, traceId,
    });
    setTimeout(loadOrchStatus, 100);
    const seal = await pending;
    checkOperatorCancellation(control);
    addOrchFinal(seal, { agents, targets });
    setOrchState('green', 'Consultation scellée');
    await persistOrchUiState('succeeded', orchTerminalEvent('success', 'ORCH-CONSULTED', operatorRequestId
      ? 'Consultation terminée et synthèse scellée ; construction autorisée en cours.'
      : 'Consultation terminée et synthèse scellée ; GO non exécuté.'));
    sealed = seal || {};
  } catch (e) {
    const message = boundedUiError(e);
    const cancelled = String(e).includes('ORCH-CANCELLED');
    setOrchState('red', cancelled ? 'Annulée' : 'Échec');
    setOrchFlow('consult', true);
    setText('orchHint', message);
    const body = $('orBody');
    body.textContent = '';
    body.append(orchCard('or-card', [document.createTextNode(cancelled ? 'Mission annulée' : 'Mission refusée')], document.createTextNode(message)));
    await persistOrchUiState(cancelled ? 'cancelled' : 'failed', cancelled
      ? orchTerminalEvent('warning', 'ORCH-CANCELLED', String(e))
      : orchTerminalEvent('error', 'ORCH-FAILED', String(e)));
  }
  setOrchRunning(false);
  loadOrchStatus();
  renderOrchAgents();
  return sealed;
}

function shadowArrangements() {
  const team = orchSelectedNodes().map((n) => n.id);
  const lists = [team.length ? team : ['qwen'], LOCALS.map((l) => l.id)];
  const seen = new Set();
  const out = [];
  for (const list of lists) {
    if (!list.length) continue;
    const key = list.join('+');
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(list);
  }
  return out;
}

function shadowTokens(value) {
  return value === null || value === undefined ? 'inconnu' : `~${Math.round(Number(value))} tk`;
}

async function runShadow() {
  const field = $('shadowTask');
  const task = field.value.trim() || orchTaskText();
  if (!task) {
    field.focus();
    return;
  }
  const button = $('shadowRun');
  button.disabled = true;
  setText('shadowEmpty', 'Lecture de l\'historique local…');
  const results = $('shadowResults');
  results.textContent = '';
  try {
    const rows = await invoke('shadow_estimate', { task, arrangements: shadowArrangements() });
    const list = Array.isArray(rows) ? rows : [];
    setText('shadowEmpty', list.length ? 'Prévision calculée sans lancer d\'IA.' : 'Aucun arrangement disponible.');
    for (const row of list) {
      const card = document.createElement('div');
      card.className = 'shadow-card';
      const name = document.createElement('b');
      name.textContent = row.arrangement || '';
      const meta = document.createElement('div');
      meta.className = 'shadow-meta';
      const delay = row.delay_s_est === null || row.delay_s_est === undefined ? 'inconnu' : `${Number(row.delay_s_est).toFixed(1)} s`;
      for (const text of [`☁ ${shadowTokens(row.cloud_tk)}`, `🖥 ${shadowTokens(row.local_tk)}`, `⏱ ${delay}`]) {
        const span = document.createElement('span');
        span.textContent = text;
        meta.append(span);
      }
      const risk = document.createElement('div');
      risk.textContent = 'Risque ' + (row.risk || '');
      const note = document.createElement('div');
      note.className = 'shadow-note';
      note.textContent = row.note || '';
      card.append(name, meta, risk, note);
      results.append(card);
    }
  } catch (e) {
    setText('shadowEmpty', 'Erreur : ' + boundedUiError(e));
  }
  button.disabled = false;
}

function initShadow() {
  $('shadowRun').addEventListener('click', runShadow);
  $('shadowTask').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      runShadow();
    }
  });
}
