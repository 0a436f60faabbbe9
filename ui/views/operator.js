// Operator state and build record: the page's Operator lane, the sealed
// synthesis of the last consultation and the build that may follow it.
let ORCH_OPERATOR_BUSY = false;
let ORCH_LAST_SYNTHESIS = '';
let ORCH_BUILD_ACTIVE = false;

// Sealed synthesis and build

let ORCH_SYNTH_TASK = '';
let ORCH_SYNTH_PROJECT_ID = '';
let ORCH_CONSULTATION_ID = '';
let ORCH_SYNTH_TEAM_SHA = '';
let ORCH_SYNTH_AGENTS = [];
let ORCH_SYNTH_TARGETS = [];
let ORCH_SYNTH_INTENT = 'consult_then_build';
let ORCH_SYNTH_HERMES = false;
let ORCH_BUILD_RUN_ID = '';
let ORCH_BUILD_STEPS = {};

const ORCH_BUILD_STEP_LABELS = { implementation: 'Implémentation', review: 'Relecture et corrections', validation: 'Finition et gates' };
const ORCH_BUILD_STATE_DETAILS = { pending: 'En attente', running: 'Agent au travail', green: 'Gate vert', red: 'Suspendue' };
const ORCH_BUILD_MAX_FILES = 24;

function orchSelectedProject() {
  return ORCH_PROJECT_ID ? ORCH_PROJECTS.find((p) => p && p.id === ORCH_PROJECT_ID) || null : null;
}

function orchProjectName(id) {
  const row = ORCH_PROJECTS.find((p) => p && p.id === id);
  return (row && row.name) || id || '';
}

function orchBuildReceipts() {
  return Array.from(document.querySelectorAll('#orBody .orch-build-receipt'));
}

function orchFirstReceiptDone() {
  const first = orchBuildReceipts()[0];
  return !!first && first.textContent.includes('CONSTRUCTION TERMINÉE');
}

function clearOrchSynthesisRecord(keepHermes) {
  ORCH_LAST_SYNTHESIS = '';
  ORCH_SYNTH_TASK = '';
  ORCH_SYNTH_PROJECT_ID = '';
  ORCH_CONSULTATION_ID = '';
  ORCH_SYNTH_TEAM_SHA = '';
  ORCH_SYNTH_AGENTS = [];
  ORCH_SYNTH_TARGETS = [];
  ORCH_SYNTH_INTENT = 'consult_then_build';
  if (!keepHermes) ORCH_SYNTH_HERMES = false;
}

function hideOrchBuildButton() {
  $('orchBuild').classList.remove('show');
  $('orchBuildNote').classList.remove('show');
}

function orchComposerBackToRest() {
  if (!orchOperatorLiveShown() && !orchMissionActive()) setOrchComposerMode('');
}

function invalidateOrchSynthesis(reason) {
  const finished = orchBuildReceipts().some((r) => r.textContent.includes('CONSTRUCTION TERMINÉE'));
  clearOrchSynthesisRecord(false);
  hideOrchBuildButton();
  if (!finished) {
    if (reason) setText('orchHint', reason);
    setOrchFlow('consult');
    orchComposerBackToRest();
  }
  updateOrchBuildButton();
}

function consumeOrchSynthesis() {
  clearOrchSynthesisRecord(true);
  hideOrchBuildButton();
  orchComposerBackToRest();
  updateOrchBuildButton();
}

// The exact panes of the seal; an official client or another pane never stands in.
function sealedOrchBuildPanes() {
  const panes = [];
  for (const sealed of ORCH_SYNTH_TARGETS) {
    const pane = ORCH_PANES.find((p) => !isOrchOfficialCli(p) && p.target === sealed.target
      && paneMatchesAgent(sealed.agent, p) && p.projectId === ORCH_SYNTH_PROJECT_ID
      && p.managedWorker && p.writeReady);
    if (pane) panes.push(pane);
  }
  return panes;
}

function orchBuildWorkers() {
  if (ORCH_SYNTH_TARGETS.length) return sealedOrchBuildPanes();
  const workers = [];
  for (const node of NODES) {
    if (!node.sel || node.kind !== 'cloud') continue;
    const pane = selectedOrchPane(node);
    if (pane && !isOrchOfficialCli(pane) && paneInSelectedProject(pane) && pane.writeReady && pane.managedWorker) workers.push(pane);
  }
  return workers;
}

function updateOrchBuildButton() {
  const button = $('orchBuild');
  if (!button) return;
  const shown = button.classList.contains('show');
  $('orchBuildNote').classList.toggle('show', shown);
  const workers = orchBuildWorkers().length;
  const project = orchSelectedProject();
  const enabled = !orchMissionActive() && !ORCH_BUILD_ACTIVE && shown && ORCH_SYNTH_INTENT === 'consult_then_build'
    && !!ORCH_LAST_SYNTHESIS && !!ORCH_CONSULTATION_ID && !!project && !!project.gitReady && workers >= 2;
  button.disabled = !enabled;
  button.classList.toggle('ready-pulse', enabled);
  const name = project ? (project.name || project.id) : '';
  let label;
  if (ORCH_SYNTH_INTENT !== 'consult_then_build') label = 'Consultation read-only · construction interdite';
  else if (project && project.gitReady && workers < 2) label = 'GO indisponible · 2 sessions d\'écriture requises';
  else if (project && project.gitReady && workers >= 3) label = 'GO · 3 workers RW dans ' + name;
  else if (project && project.gitReady) label = 'GO · Construire dans ' + name;
  else if (project) label = 'GO indisponible · atelier sans Git';
  else label = 'GO · Vudizuz indisponible';
  setText('orchBuildLabel', label);
}

function orchBuildStepIds() {
  return ['implementation', 'review', 'validation'].filter((id) => ORCH_BUILD_STEPS[id] !== undefined);
}

function orchBuildStepHtml(id, state) {
  const detail = ORCH_BUILD_STATE_DETAILS[state] || state;
  return `<div class="orch-build-step ${esc(state)}" data-build-step="${esc(id)}"><i></i><span><b>${esc(ORCH_BUILD_STEP_LABELS[id] || id)}</b> ${esc(detail)}</span></div>`;
}

function orchBuildStepsHtml() {
  return orchBuildStepIds().map((id) => orchBuildStepHtml(id, ORCH_BUILD_STEPS[id])).join('');
}

function orchBuildProgressHtml() {
  return `<div class="orch-build-progress orch-build-steps" id="orchBuildProgress">${orchBuildStepsHtml()}</div>`;
}

function renderOrchBuildProgress() {
  const box = $('orchBuildProgress');
  if (box) box.innerHTML = orchBuildStepsHtml();
}

function addOrchBuildLog(event) {
  const ev = event || {};
  clearOrchLaunchSkeleton();
  const status = ev.status || '';
  let color = '#4ca5f5';
  if (status === 'green') color = '#31c48d';
  else if (status === 'red' || status === 'blocked') color = '#e56a73';
  const card = document.createElement('div');
  card.className = 'or-card' + (status === 'green' ? ' final' : '');
  const name = document.createElement('div');
  name.className = 'or-name';
  const dot = document.createElement('span');
  dot.className = 'dot';
  dot.style.background = color;
  name.append(dot, document.createTextNode(ev.taskId || ev.kind || 'Plan'));
  const text = document.createElement('div');
  text.className = 'or-text';
  text.textContent = ev.message ? boundedUiError(ev.message) : 'Événement sans détail';
  card.append(name, text);
  $('orBody').append(card);
  scrollOrchJournal();
}

function handleOrchBuildEvent(event) {
  const ev = event && typeof event === 'object' ? event : {};
  if (ev.runId) ORCH_BUILD_RUN_ID = ev.runId;
  if (ev.taskId && ORCH_BUILD_STEPS[ev.taskId] !== undefined) {
    if (ev.kind === 'task_started') {
      ORCH_BUILD_STEPS[ev.taskId] = 'running';
      if (ev.taskId === 'review' || ev.taskId === 'validation') setOrchFlow('proof');
    } else if (ev.kind === 'task_finished') {
      ORCH_BUILD_STEPS[ev.taskId] = ev.status === 'green' ? 'green' : 'red';
    }
    renderOrchBuildProgress();
  }
  addOrchBuildLog(ev);
  setText('orchHint', `${ev.taskId || 'Plan'} · ${ev.completedTasks || 0}/${ev.totalTasks || 0} · ${ev.message ? boundedUiError(ev.message) : ''}`);
  if (ev.kind === 'finished') {
    const green = ev.status === 'green';
    setOrchState(green ? 'green' : 'red', green ? 'Construction terminée' : 'Construction suspendue');
    setOrchFlow('proof', !green);
  }
}

function applyOrchBuildLabels(result, name) {
  const r = result || {};
  if (r.success) {
    setOrchState('green', 'Construction terminée');
    setText('orchHint', `${name} · ${r.completedTasks || 0}/${r.totalTasks || 0} étapes vertes`);
  } else if (r.recoverable) {
    setOrchState('running', 'Mission en pause');
    setText('orchHint', `${name} · obstacle récupérable · reprise automatique armée`);
  } else {
    setOrchState('red', 'Construction bloquée');
    setText('orchHint', `${name} · ${r.reason ? boundedUiError(r.reason) : 'gate rouge'}`);
  }
}

function renderOrchBuildReceipt(result, project) {
  const r = result || {};
  const name = (project && (project.name || project.id)) || 'Vudizuz';
  const success = !!r.success;
  const paused = !success && !!r.recoverable;
  const receipt = document.createElement('div');
  receipt.className = 'orch-build-receipt' + (paused ? ' paused' : (success ? '' : ' red'));
  const head = document.createElement('div');
  const title = document.createElement('b');
  title.textContent = `${name} · ${r.completedTasks || 0}/${r.totalTasks || 0} étapes`;
  head.append(title);
  const meta = document.createElement('div');
  meta.className = 'orch-build-meta';
  const spans = ['Run ' + (r.runId || '')];
  spans.push(r.journeyId ? `Parcours ${r.journeyId} · ${r.journeyStatus || 'scellé'}` : 'Parcours non relié');
  spans.push('Reçu ' + (r.stateFile ? boundedUiError(r.stateFile) : 'local'));
  if (r.failedTask) spans.push('Blocage ' + r.failedTask);
  if (ORCH_SYNTH_HERMES) spans.push('Hermes ACP relu · consolidation locale');
  for (const text of spans) {
    const span = document.createElement('span');
    span.textContent = text;
    meta.append(span);
  }
  const verdict = document.createElement('div');
  verdict.className = 'orch-build-verdict verdict';
  verdict.textContent = success ? 'VERT · CONSTRUCTION TERMINÉE' : (paused ? 'PAUSE · REPRISE AUTOMATIQUE' : 'BLOQUÉ · INTERVENTION REQUISE');
  const bound = document.createElement('div');
  bound.className = 'orch-build-meta';
  bound.textContent = 'Mission, autorisation humaine, construction et gates liés par empreintes · contenu brut exclu';
  const files = document.createElement('div');
  files.className = 'orch-build-files';
  const changes = Array.isArray(r.worktreeChanges) ? r.worktreeChanges : [];
  for (const path of changes.slice(0, ORCH_BUILD_MAX_FILES)) {
    const code = document.createElement('code');
    code.className = 'file';
    code.textContent = String(path);
    code.title = String(path);
    files.append(code);
  }
  if (changes.length > ORCH_BUILD_MAX_FILES) {
    const more = document.createElement('code');
    more.className = 'file';
    more.textContent = `+${changes.length - ORCH_BUILD_MAX_FILES} autre(s)`;
    files.append(more);
  }
  if (!changes.length) {
    const none = document.createElement('span');
    none.className = 'orch-build-none';
    none.textContent = 'Aucun changement Git visible.';
    files.append(none);
  }
  receipt.append(head, meta, verdict, bound, files);
  if (r.reason) {
    const reason = document.createElement('div');
    reason.className = 'orch-build-reason';
    reason.textContent = boundedUiError(r.reason);
    receipt.append(reason);
  }
  $('orBody').append(receipt);
  scrollOrchJournal();
  setOrchFlow(paused ? 'build' : 'proof', !success && !paused);
  applyOrchBuildLabels(r, name);
  if (success || !paused) orchComposerBackToRest();
  updateOrchReadinessStrip();
}

async function startOrchBuild(control = null) {
  checkOperatorCancellation(control);
  const snapshot = {
    task: $('orchTask').value.trim(),
    spec: ORCH_LAST_SYNTHESIS || '',
    projectId: ORCH_PROJECT_ID,
    consultationId: ORCH_CONSULTATION_ID,
    teamSha: ORCH_SYNTH_TEAM_SHA,
    agents: ORCH_SYNTH_AGENTS.slice(),
    targets: ORCH_SYNTH_TARGETS.map((t) => ({ agent: t.agent, target: t.target })),
  };
  const project = orchSelectedProject();
  if (!snapshot.projectId || !project || !project.gitReady || !snapshot.task || !snapshot.spec
      || !snapshot.agents.length || !snapshot.targets.length) {
    setText('orchHint', 'Construction indisponible · mission ou synthèse incomplète');
    return false;
  }
  let refreshed = false;
  try {
    refreshed = await refreshOrchPanes({ preserveSelectedTargets: true });
  } catch (e) {
    refreshed = false;
  }
  if (!refreshed) {
    setText('orchHint', 'Impossible de revalider les sessions avant le GO.');
    return false;
  }
  checkOperatorCancellation(control);
  if ($('orchTask').value.trim() !== snapshot.task || (ORCH_LAST_SYNTHESIS || '') !== snapshot.spec
      || ORCH_PROJECT_ID !== snapshot.projectId || ORCH_CONSULTATION_ID !== snapshot.consultationId
      || ORCH_SYNTH_TEAM_SHA !== snapshot.teamSha) {
    setText('orchHint', 'Mission ou synthèse modifiée pendant le préflight · relance la consultation.');
    return false;
  }
  if (sealedOrchBuildPanes().length < snapshot.targets.length || snapshot.targets.length < 2) {
    setOrchState('red', 'Sessions scellées indisponibles');
    setText('orchHint', 'Une session exacte de la consultation n\'est plus disponible en écriture · aucune substitution silencieuse.');
    return false;
  }
  ORCH_BUILD_ACTIVE = true;
  ORCH_BUILD_STEPS = { implementation: 'pending', review: 'pending' };
  if (snapshot.targets.length >= 3) ORCH_BUILD_STEPS.validation = 'pending';
  $('orchBuild').disabled = true;
  $('orBody').innerHTML = orchBuildProgressHtml();
  setOrchFlow('build');
  setOrchRunning(true, nowSecs() + 3600);
  setOrchState('running', 'Construction');
  setText('orchHint', `Construction réelle dans ${project.name || project.id} · ${snapshot.targets.length} worker(s) RW`);
  let outcome = false;
  try {
    const request = {
      task: snapshot.task, spec: snapshot.spec, projectId: snapshot.projectId, consultationId: snapshot.consultationId,
      agents: snapshot.agents, targets: snapshot.targets, authorizationToken: '',
    };
    const grant = await invoke('orch_build_authorize', { request });
    checkOperatorCancellation(control);
    request.authorizationToken = (grant && grant.token) || '';
    const result = (await invoke('orch_build', { request })) || {};
    if (result.runId) ORCH_BUILD_RUN_ID = result.runId;
    if (result.success) {
      for (const id of orchBuildStepIds()) ORCH_BUILD_STEPS[id] = 'green';
    } else if (result.failedTask && ORCH_BUILD_STEPS[result.failedTask] !== undefined) {
      ORCH_BUILD_STEPS[result.failedTask] = 'red';
    }
    renderOrchBuildProgress();
    renderOrchBuildReceipt(result, project);
    consumeOrchSynthesis();
    outcome = !!(result.success || result.recoverable);
  } catch (e) {
    const message = boundedUiError(e);
    setText('orchHint', message);
    setOrchState('red', 'Construction refusée');
    setOrchFlow('build', true);
    addOrchBuildLog({ kind: 'error', status: 'red', message });
    outcome = false;
  } finally {
    ORCH_BUILD_ACTIVE = false;
    ORCH_BUILD_RUN_ID = '';
    setOrchRunning(false);
    updateOrchBuildButton();
    setTimeout(() => pollOrchRecovery(), 500);
  }
  return outcome;
}

// Operator cockpit

let ORCH_OPERATOR_STATUS = { enabled: false, armedRequestId: null, activeRequestId: null, pending: [] };
let ORCH_OPERATOR_NOTICE = '';
let ORCH_OPERATOR_PREVIEW_ID = '';
let ORCH_OPERATOR_PREVIEW_TEAM = null;
let ORCH_OPERATOR_BLOCKED_KEY = '';
let ORCH_OPERATOR_RUN = null;
const ORCH_OPERATOR_REVOKED = new Set();
const ORCH_OPERATOR_TERMINAL = {};
let ORCH_OPERATOR_TIMER = null;
let ORCH_OPERATOR_POLL_MS = 2000;
let OPERATOR_FILM_LIVE = {};
let OPERATOR_FILM_TASK_AGENT = {};
let ORCH_RADAR_AGENT_OVERLAY = false;
let OPERATOR_READY_AT = 0;
const OPERATOR_READY_MIN_MS = 3500;
// The working mode this cockpit switched on itself; the only one it switches off.
const OPERATOR_WORK_TITLES = ['Operator GO', 'Operator / plan'];
let OPERATOR_WORK_OWNED = false;

const ORCH_OPERATOR_CANCELLED = 'ORCH-CANCELLED · Mission annulée ; aucune nouvelle étape autorisée.';
const OPERATOR_DEFAULT_STATUS = 'Une IA peut préparer une mission, jamais l’approuver ni l’exécuter.';

function operatorPending(status) {
  return status && Array.isArray(status.pending) ? status.pending.filter((p) => p && p.requestId) : [];
}

function displayedOperatorRequest(status) {
  const s = status || {};
  const pending = operatorPending(s);
  if (s.armedRequestId) {
    const armed = pending.find((p) => p.requestId === s.armedRequestId);
    if (armed) return armed;
  }
  return pending[0] || null;
}

function operatorAgentsText(request) {
  return (Array.isArray(request.selectedAgents) ? request.selectedAgents : []).join(' + ');
}

function setOperatorStatusLine(text) {
  setText('operatorStatus', text);
}

function previewOperatorRequest(request, active) {
  if (request.requestId !== ORCH_OPERATOR_PREVIEW_ID && !ORCH_OPERATOR_PREVIEW_TEAM) {
    ORCH_OPERATOR_PREVIEW_TEAM = NODES.map((n) => ({ id: n.id, sel: n.sel, target: n.target }));
  }
  const wanted = new Set(Array.isArray(request.selectedAgents) ? request.selectedAgents : []);
  let redraw = request.requestId !== ORCH_OPERATOR_PREVIEW_ID;
  for (const node of NODES) {
    const sel = wanted.has(node.id);
    if (node.sel !== sel) { node.sel = sel; redraw = true; }
  }
  if (redraw) renderOrchAgents();
  $('orchTask').value = request.task || '';
  const agents = operatorAgentsText(request);
  if (!active && !orchMissionActive()) {
    setOrchState('', 'Mission prête à autoriser');
    setOrchFlow('consult');
    const count = Array.isArray(request.selectedAgents) ? request.selectedAgents.length : 0;
    setText('orchHint', `${count} IA prêtes · ${agents}${request.hermesConsultantRequested ? ' · avis Hermes ACP inclus' : ''}`);
    const card = document.createElement('div');
    card.className = 'or-card final';
    const name = document.createElement('div');
    name.className = 'or-name';
    name.textContent = 'Mission préparée';
    const text = document.createElement('div');
    text.className = 'or-text';
    text.textContent = `${orchProjectName(request.projectId)} · ${agents} · attente de l'autorisation unique`;
    card.append(name, text);
    $('orBody').replaceChildren(card);
  }
  ORCH_OPERATOR_PREVIEW_ID = request.requestId;
  // Written by another program: text only, never markup.
  const box = $('operatorRequest');
  const head = document.createElement('b');
  head.textContent = `${request.projectId || ''} · ${agents}`;
  const task = document.createElement('div');
  task.textContent = String(request.task || '').slice(0, 220);
  box.replaceChildren(head, task);
  if (request.hermesConsultantRequested) {
    const hermes = document.createElement('div');
    hermes.className = 'operator-hermes';
    hermes.textContent = 'Hermes Agent relira la synthèse · provider externe possible · quota non attesté';
    box.append(hermes);
  }
  box.classList.add('show');
}

function endOperatorPreview(active) {
  if (ORCH_OPERATOR_PREVIEW_ID && !active) {
    $('orchTask').value = '';
    const kept = ORCH_OPERATOR_PREVIEW_TEAM || [];
    for (const node of NODES) {
      const saved = kept.find((k) => k.id === node.id);
      if (saved) { node.sel = saved.sel; node.target = saved.target; }
    }
    renderOrchAgents();
    ORCH_OPERATOR_PREVIEW_ID = '';
    ORCH_OPERATOR_PREVIEW_TEAM = null;
  }
  const box = $('operatorRequest');
  box.classList.remove('show');
  box.replaceChildren();
}

function renderOperatorLane(status) {
  ORCH_OPERATOR_STATUS = status && typeof status === 'object' ? status : { enabled: false, armedRequestId: null, activeRequestId: null, pending: [] };
  const s = ORCH_OPERATOR_STATUS;
  const request = displayedOperatorRequest(s);
  const active = s.activeRequestId || '';
  const armed = !!s.enabled;
  const panel = $('operatorPanel');
  const attention = (request && request.requestId) || active || '';
  if (attention && panel.dataset.attention !== attention) panel.open = true;
  panel.dataset.attention = attention;

  const badge = $('operatorBadge');
  badge.textContent = active ? 'CONSULTATION' : (armed ? 'ARMÉ' : 'FERMÉ');
  badge.classList.toggle('armed', armed || !!active);

  const toggle = $('operatorToggle');
  if (active) toggle.textContent = 'Annuler la mission';
  else if (armed) toggle.textContent = 'Fermer la lane';
  else if (request) toggle.textContent = request.intent === 'consult_then_build' ? 'Autoriser la mission affichée · 15 min' : 'Autoriser la consultation affichée · 15 min';
  else toggle.textContent = 'Aucune demande à autoriser';
  toggle.classList.toggle('armed', armed);
  toggle.disabled = ORCH_OPERATOR_BUSY || (!active && !armed && !request);

  const decline = $('operatorDecline');
  decline.classList.toggle('show', !!request && !ORCH_OPERATOR_BUSY);
  decline.disabled = !request || ORCH_OPERATOR_BUSY;

  const waiting = operatorPending(s).length;
  let line;
  if (active) line = 'Demande prise en charge · la lane one-shot est refermée.';
  else if (armed) line = ORCH_OPERATOR_NOTICE || (request ? `Lane armée uniquement pour ${request.requestId} · prise en charge imminente.` : 'La demande autorisée n\'est plus disponible · ferme la lane.');
  else if (waiting) line = `${waiting} demande${waiting > 1 ? 's' : ''} préparée${waiting > 1 ? 's' : ''} · arme la lane pour en prendre une.`;
  else line = ORCH_OPERATOR_NOTICE || OPERATOR_DEFAULT_STATUS;
  setOperatorStatusLine(line);

  if (request) previewOperatorRequest(request, active);
  else endOperatorPreview(active);
  updateOrchPrimaryLabel();
}

function scheduleOperatorPoll(ms) {
  if (ORCH_OPERATOR_TIMER) clearInterval(ORCH_OPERATOR_TIMER);
  ORCH_OPERATOR_POLL_MS = ms;
  ORCH_OPERATOR_TIMER = setInterval(pollOperatorLane, ms);
}

async function pollOperatorLane() {
  if (!invoke || ORCH_OPERATOR_BUSY) return;
  try {
    const status = await invoke('operator_lane_status', {});
    if (ORCH_OPERATOR_BUSY) return;
    renderOperatorLane(status);
    await claimArmedOperator(status);
  } catch (e) {
    setOperatorStatusLine('Operator indisponible · ' + boundedUiError(e));
  }
  await pollOperatorReadiness(false);
  await pollOperatorRadar();
}

async function toggleOperatorLane() {
  if (!invoke || ORCH_OPERATOR_BUSY) return;
  ORCH_OPERATOR_BUSY = true;
  renderOperatorLane(ORCH_OPERATOR_STATUS);
  let failure = '';
  let armedState = null;
  try {
    const s = ORCH_OPERATOR_STATUS || {};
    let command = 'operator_lane_enable';
    let args = {};
    if (s.activeRequestId) command = 'operator_lane_abort_active';
    else if (s.enabled) command = 'operator_lane_disable';
    else {
      const request = displayedOperatorRequest(s);
      if (!request) throw 'Aucune demande Operator à autoriser';
      ORCH_OPERATOR_NOTICE = '';
      args = { requestId: request.requestId, requestSha256: request.requestSha256 };
    }
    const answer = await invoke(command, args);
    renderOperatorLane(answer);
    if (command === 'operator_lane_enable') {
      ORCH_OPERATOR_REVOKED.delete(args.requestId);
      armedState = answer;
    }
  } catch (e) {
    failure = boundedUiError(e);
  } finally {
    ORCH_OPERATOR_BUSY = false;
    renderOperatorLane(ORCH_OPERATOR_STATUS);
  }
  if (failure) setOperatorStatusLine(failure);
  if (armedState) await claimArmedOperator(armedState);
}

async function declineOperatorRequest() {
  const request = displayedOperatorRequest(ORCH_OPERATOR_STATUS);
  if (!invoke || !request || ORCH_OPERATOR_BUSY) return;
  ORCH_OPERATOR_BUSY = true;
  renderOperatorLane(ORCH_OPERATOR_STATUS);
  let failure = '';
  try {
    await invoke('operator_lane_decline', {
      requestId: request.requestId, requestSha256: request.requestSha256,
      reason: 'Refusée depuis le cockpit avant consultation',
    });
    ORCH_OPERATOR_NOTICE = 'Demande refusée · aucun agent lancé.';
  } catch (e) {
    failure = boundedUiError(e);
  } finally {
    ORCH_OPERATOR_BUSY = false;
    renderOperatorLane(ORCH_OPERATOR_STATUS);
  }
  setOperatorStatusLine(failure || ORCH_OPERATOR_NOTICE);
  pollOperatorLane();
}

function operatorClaimBlock(status) {
  const s = status || ORCH_OPERATOR_STATUS || {};
  if (!s.enabled || !s.armedRequestId) return null;
  if (!ORCH_PROJECTS.length) return { code: 'no_projects', message: 'Vudizuz de travail indisponible · recharge avant de reprendre la mission.' };
  if (ORCH_BUILD_ACTIVE) return { code: 'build_active', message: 'Construction déjà active · termine-la ou annule-la avant cette mission.' };
  if (orchMissionActive()) return { code: 'deadline_active', message: 'Consultation déjà active · termine-la ou annule-la avant cette mission.' };
  if (ORCH_OPERATOR_BUSY) return { code: 'orch_busy', message: 'Cockpit occupé · la mission reste armée et bornée.' };
  return null;
}

function checkOperatorCancellation(control) {
  if (control && control.cancelRequested) throw ORCH_OPERATOR_CANCELLED;
}

async function revokeOperatorAuthorization(request) {
  const r = request || {};
  ORCH_OPERATOR_REVOKED.add(r.requestId);
  if (r.deliveryId) {
    const answer = await invoke('delivery_cancel_mission', { id: r.deliveryId, requestId: r.requestId, requestSha256: r.requestSha256 });
    if (answer && answer.stop_confirmed === true) {
      ORCH_OPERATOR_TERMINAL[r.requestId] = 'cancelled';
      if (ORCH_OPERATOR_STATUS && ORCH_OPERATOR_STATUS.activeRequestId === r.requestId) {
        ORCH_OPERATOR_STATUS = { ...ORCH_OPERATOR_STATUS, activeRequestId: null };
      }
    }
    return answer;
  }
  const status = (await invoke('operator_lane_status', {})) || {};
  if (status.enabled && status.armedRequestId === r.requestId) await invoke('operator_lane_disable', {});
  const waiting = operatorPending(status).find((p) => p.requestId === r.requestId && p.requestSha256 === r.requestSha256);
  if (waiting) {
    await invoke('operator_lane_decline', {
      requestId: r.requestId, requestSha256: r.requestSha256, reason: 'Autorisation retirée ; nouvelle préparation requise',
    });
  }
  return status;
}

async function claimArmedOperator(status, control = null) {
  const s = status || {};
  if (!s.enabled || !s.armedRequestId || ORCH_OPERATOR_BUSY) return false;
  const id = s.armedRequestId;
  if (ORCH_OPERATOR_REVOKED.has(id) || ORCH_OPERATOR_TERMINAL[id]) return false;
  const pending = operatorPending(s).find((p) => p.requestId === id);
  if (control && (control.requestId !== id || (pending && pending.requestSha256 !== control.requestSha256))) return false;
  if (!pending) {
    ORCH_OPERATOR_NOTICE = 'Operator bloqué · la demande armée n\'est plus disponible.';
    setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
    return false;
  }
  const block = operatorClaimBlock(s);
  if (block) {
    ORCH_OPERATOR_NOTICE = 'Operator bloqué · ' + block.message;
    setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
    const key = `${id}:${block.code}`;
    if (key !== ORCH_OPERATOR_BLOCKED_KEY) {
      ORCH_OPERATOR_BLOCKED_KEY = key;
      try {
        const answer = await invoke('operator_lane_mark_claim_blocked', { requestId: id, requestSha256: pending.requestSha256, reason: block.code });
        renderOperatorLane(answer);
      } catch (e) {
        setOperatorStatusLine(ORCH_OPERATOR_NOTICE + ' · ' + boundedUiError(e));
      }
    }
    return false;
  }
  ORCH_OPERATOR_BLOCKED_KEY = '';
  return runOperatorRequest(pending, control);
}

async function runOperatorRequest(pending, control = null) {
  if (ORCH_OPERATOR_BUSY || !pending) return false;
  ORCH_OPERATOR_BUSY = true;
  ORCH_OPERATOR_NOTICE = '';
  renderOperatorLane(ORCH_OPERATOR_STATUS);
  const run = control || { requestId: pending.requestId, requestSha256: pending.requestSha256, projectId: pending.projectId, cancelRequested: false };
  ORCH_OPERATOR_RUN = run;
  let claimed = false;
  try {
    checkOperatorCancellation(run);
    const claim = (await invoke('operator_lane_claim', { requestId: pending.requestId, requestSha256: pending.requestSha256 })) || {};
    claimed = true;
    ORCH_OPERATOR_STATUS = { ...ORCH_OPERATOR_STATUS, enabled: false, armedRequestId: null, activeRequestId: pending.requestId, pending: [] };
    const requestId = claim.requestId || pending.requestId;
    const requestSha256 = claim.requestSha256 || pending.requestSha256;
    const task = String(claim.task !== undefined ? claim.task : pending.task || '');
    checkOperatorCancellation(run);
    const projectId = claim.projectId || pending.projectId;
    let project = ORCH_PROJECTS.find((p) => p && p.id === projectId);
    if (!project) {
      const rows = await invoke('project_list', {});
      ORCH_PROJECTS = Array.isArray(rows) ? rows : [];
      project = ORCH_PROJECTS.find((p) => p && p.id === projectId);
    }
    if (!project) throw 'Vudizuz Operator indisponible dans le desktop';
    ORCH_PROJECT_ID = project.id;
    $('orchTask').value = task;
    ORCH_OPERATOR_PREVIEW_ID = '';
    ORCH_OPERATOR_PREVIEW_TEAM = null;
    const team = new Set(Array.isArray(claim.selectedAgents) ? claim.selectedAgents : []);
    const bindings = Array.isArray(claim.targetBindings) ? claim.targetBindings : [];
    for (const node of NODES) {
      node.sel = team.has(node.id);
      if (node.sel && node.kind === 'cloud') {
        const bound = bindings.find((b) => b && b.agentId === node.id);
        node.target = bound && bound.target ? String(bound.target) : '';
      }
    }
    const unbound = NODES.filter((n) => n.sel && n.kind === 'cloud' && !n.target);
    if (unbound.length) throw 'Session exacte absente pour ' + unbound.map((n) => n.label).join(', ');
    invalidateOrchSynthesis('');
    renderOrchProjects({ projectId: project.id, preserveSelectedTargets: true });
    await loadOrchAutonomy();
    renderOrchAgents();
    setOrchState('running', 'Demande MCP prise en charge');
    setText('orchHint', `Operator · ${requestId} · préflight de l’équipe`);
    persistOrchUiState('preflight');
    checkOperatorCancellation(run);
    await dispatchOrch(requestId, requestSha256, run);
    checkOperatorCancellation(run);
    if (!ORCH_CONSULTATION_ID || ORCH_SYNTH_TASK !== task.trim()) throw 'La consultation Operator n’a pas produit de reçu scellé';
    const hermesApplied = ORCH_SYNTH_HERMES;
    await invoke('operator_lane_mark_consulted', {
      requestId, requestSha256, consultationId: ORCH_CONSULTATION_ID, teamSha256: ORCH_SYNTH_TEAM_SHA,
    });
    ORCH_OPERATOR_STATUS = { ...ORCH_OPERATOR_STATUS, activeRequestId: null };
    checkOperatorCancellation(run);
    const hermes = hermesApplied ? ' · avis Hermes ACP consolidé localement' : '';
    if ((claim.intent || pending.intent) === 'consult_only') {
      ORCH_OPERATOR_NOTICE = `Consultation read-only scellée${hermes} · aucune construction autorisée.`;
      setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
    } else {
      ORCH_OPERATOR_NOTICE = `Synthèse scellée${hermes} · construction bornée autorisée par le consentement initial.`;
      setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
      const built = await startOrchBuild(run);
      if (!built) throw ($('orchHint').textContent.trim() || 'Construction non terminée');
    }
    return true;
  } catch (e) {
    let message = boundedUiError(e);
    ORCH_OPERATOR_REVOKED.add(pending.requestId);
    if (claimed && !run.deliveryId) {
      try {
        await invoke('operator_lane_mark_failed', { requestId: pending.requestId, requestSha256: pending.requestSha256, reason: message });
      } catch (ignored) {
        // Already closed or expired: the withdrawal below still runs.
      }
    }
    try {
      await revokeOperatorAuthorization(run);
    } catch (err) {
      message += ' · Retrait à confirmer : ' + boundedUiError(err);
    }
    setText('orchHint', message);
    if (run.cancelRequested) persistOrchUiState('cancelled', orchTerminalEvent('warning', 'ORCH-CANCELLED', message));
    else persistOrchUiState('failed', orchTerminalEvent('error', 'OPERATOR-FAILED', message));
    ORCH_OPERATOR_NOTICE = 'Demande suspendue · ' + message;
    setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
    setOrchState('red', 'Operator suspendu');
    return false;
  } finally {
    if (ORCH_OPERATOR_RUN === run) ORCH_OPERATOR_RUN = null;
    ORCH_OPERATOR_BUSY = false;
    setTimeout(pollOperatorLane, 0);
  }
}

// ---- readiness, radar and live telemetry ----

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
