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
  const enabled = !orchMissionActive() && !ORCH_BUILD_ACTIVE && !ORCH_ELSEWHERE && shown && ORCH_SYNTH_INTENT === 'consult_then_build'
    && !!ORCH_LAST_SYNTHESIS && !!ORCH_CONSULTATION_ID && !!project && !!project.gitReady && workers >= 2;
  button.disabled = !enabled;
  button.classList.toggle('ready-pulse', enabled);
  const name = project ? (project.name || project.id) : '';
  let label;
  if (ORCH_SYNTH_INTENT !== 'consult_then_build') label = 'Consultation read-only · construction interdite';
  // The backend refuses a build while an engine runs in another process.
  else if (ORCH_ELSEWHERE) label = 'GO indisponible · ' + elsewhereLine(ORCH_ELSEWHERE);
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
