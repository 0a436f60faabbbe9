// Ruvezidoz view: screen state, run state and working mode

let ORCH_UI_STATUS = 'idle';
let ORCH_LAST_UI_EVENT = null;
let ORCH_STATE_PROMISE = null;
let ORCH_SAVE_TIMER = null;
let ORCH_DEADLINE = 0;
let ORCH_CLOCK = null;
let WORK_MODE_TIMER = null;
let WORK_MODE_STARTED = 0;
let WORK_MODE_DETAIL = '';
let ORCH_BANNER_STAGE = '';

const nowSecs = () => Math.floor(Date.now() / 1000);
const orchMissionActive = () => ORCH_DEADLINE !== 0;

let ORCH_SAVE_CHAIN = Promise.resolve();

function persistOrchUiState(status, event) {
  if (!invoke) return Promise.resolve();
  if (status) ORCH_UI_STATUS = status;
  if (arguments.length >= 2) ORCH_LAST_UI_EVENT = event === undefined ? null : event;
  const task = $('orchTask');
  const state = {
    schema: '',
    projectId: ORCH_PROJECT_ID || '',
    task: task ? task.value : '',
    selectedAgents: NODES.filter((n) => n.sel && n.id !== 'chef').map((n) => n.id),
    status: ORCH_UI_STATUS,
    updatedAt: nowSecs(),
    lastEvent: ORCH_LAST_UI_EVENT,
  };
  // Saves leave one after the other, so an early save answered late never
  // overwrites a later one (a preflight over the run's terminal state).
  ORCH_SAVE_CHAIN = ORCH_SAVE_CHAIN.then(() => invoke('orch_ui_state_save', { state })).then(() => {}, () => {});
  return ORCH_SAVE_CHAIN;
}

function scheduleOrchStateSave() {
  if (ORCH_SAVE_TIMER) clearTimeout(ORCH_SAVE_TIMER);
  ORCH_SAVE_TIMER = setTimeout(() => {
    ORCH_SAVE_TIMER = null;
    persistOrchUiState('draft');
  }, 300);
}

function orchTerminalEvent(level, code, message) {
  return { timestamp: nowSecs(), level, code, message: boundedUiError(message) };
}

function restoreOrchUiState() {
  if (ORCH_STATE_PROMISE) return ORCH_STATE_PROMISE;
  ORCH_STATE_PROMISE = (async () => {
    if (!invoke) return;
    try {
      const s = await invoke('orch_ui_state_load', {});
      if (!s || !s.updatedAt) return;
      ORCH_PROJECT_ID = s.projectId || '';
      $('orchTask').value = s.task || '';
      const chosen = new Set(Array.isArray(s.selectedAgents) ? s.selectedAgents : []);
      for (const node of NODES) node.sel = chosen.has(node.id);
      ORCH_UI_STATUS = s.status || 'idle';
      ORCH_LAST_UI_EVENT = s.lastEvent || null;
      renderOrchAgents();
      const ev = ORCH_LAST_UI_EVENT;
      if (ev) {
        const alarming = ev.level === 'error' || ev.level === 'warning';
        $('orBody').innerHTML = `<div class="or-card${alarming ? '' : ' final'}"><div class="or-name">Dernier état restauré · ${esc(ev.code)}</div><div class="or-text">${esc(boundedUiError(ev.message))}</div></div>`;
        setOrchState(alarming ? 'red' : 'green', ORCH_UI_STATUS === 'interrupted' ? 'Interrompue au redémarrage' : 'Historique restauré');
      }
    } catch (e) {
      // A failed restore leaves the view on its defaults.
    }
  })();
  return ORCH_STATE_PROMISE;
}

function formatWorkElapsed(seconds) {
  let s = Math.trunc(Number(seconds));
  if (!Number.isFinite(s) || s < 0) s = 0;
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, '0')} s`;
}

function workToastTick() {
  if (!document.body.classList.contains('working')) return;
  setText('workToastDetail', `${WORK_MODE_DETAIL || 'Corvane travaille…'} · ${formatWorkElapsed((Date.now() - WORK_MODE_STARTED) / 1000)}`);
}

function setWorkingMode(on, title, detail) {
  const wasOn = document.body.classList.contains('working');
  document.body.classList.toggle('working', !!on);
  if (!$('workToast')) return;
  if (on) {
    if (title) setText('workToastTitle', title);
    if (detail) WORK_MODE_DETAIL = detail;
    if (!WORK_MODE_TIMER) {
      WORK_MODE_STARTED = Date.now();
      workToastTick();
      WORK_MODE_TIMER = setInterval(workToastTick, 1000);
    } else if (detail) {
      setText('workToastDetail', `${detail} · ${formatWorkElapsed((Date.now() - WORK_MODE_STARTED) / 1000)}`);
    }
  } else {
    if (WORK_MODE_TIMER) clearInterval(WORK_MODE_TIMER);
    WORK_MODE_TIMER = null;
    WORK_MODE_STARTED = 0;
    WORK_MODE_DETAIL = '';
    if (wasOn) loadUsageSnapshot();
  }
}

function setOrchState(kind, label) {
  const el = $('orPhase');
  el.className = ('orch-live-state ' + (kind || '')).trim();
  el.textContent = label;
  if (orchMissionActive()) updateOrchActiveBanner(label);
}

const ORCH_FLOW_STAGES = ['consult', 'synth', 'build', 'proof'];
const ORCH_CONTRACT_WORDS = { consult: 'LECTURE SEULE', synth: 'SYNTHÈSE LOCALE', build: 'ÉCRITURE BORNÉE' };

function setOrchFlow(stage, error = false) {
  let index = ORCH_FLOW_STAGES.indexOf(stage);
  if (index < 0) index = 0;
  document.querySelectorAll('#orchFlow [data-orch-flow]').forEach((step) => {
    const at = ORCH_FLOW_STAGES.indexOf(step.dataset.orchFlow);
    step.classList.remove('active', 'done', 'error');
    if (at < index) step.classList.add('done');
    else if (at === index) step.classList.add(error ? 'error' : 'active');
  });
  const word = $('orchContractStatus');
  if (word) {
    word.textContent = ORCH_CONTRACT_WORDS[ORCH_FLOW_STAGES[index]] || 'PREUVE LOCALE';
    word.style.color = error ? '#ff929b' : '';
  }
}

function formatClock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function updateOrchActiveBanner(stage) {
  ORCH_BANNER_STAGE = stage || '';
  const active = orchMissionActive();
  $('orchActiveBanner').classList.toggle('show', active);
  const busy = active || ORCH_BUILD_ACTIVE || ORCH_OPERATOR_BUSY;
  setWorkingMode(busy, stage || (ORCH_BUILD_ACTIVE ? 'Construction' : 'Consultation'), active ? 'Mission Corvane en cours' : 'Cockpit prêt');
  if (!active) return;
  const team = NODES.filter((n) => n.sel && n.id !== 'chef');
  const settled = team.filter((n) => n.runtimeState === 'settled').length;
  const working = team.filter((n) => ['queued', 'injected', 'running'].includes(n.runtimeState)).map((n) => n.label);
  const steps = document.querySelectorAll('.orch-build-step');
  const done = document.querySelectorAll('.orch-build-step.green').length;
  const title = stage || (ORCH_BUILD_ACTIVE ? 'Construction et vérification' : 'Consultation de l\'équipe');
  let detail;
  if (ORCH_BUILD_ACTIVE) detail = `${done}/${Math.max(1, steps.length)} étape(s) validée(s) · équipe et sessions scellées`;
  else if (working.length) detail = `${settled}/${team.length} réponse(s) reçue(s) · ${working.join(', ')} travaillent`;
  else if (team.length) detail = `${settled}/${team.length} réponse(s) reçue(s) · attente bornée`;
  else detail = 'Préflight de l\'équipe';
  setText('orchActiveTitle', title);
  setText('orchActiveDetail', detail);
  setText('orchActiveClock', formatClock(ORCH_DEADLINE - Date.now() / 1000));
  setWorkingMode(true, title, detail);
}

function setOrchComposerMode(mode) {
  const composer = $('orchComposer');
  const live = mode === 'live';
  composer.classList.toggle('is-live', live);
  composer.classList.toggle('is-synthesis', mode === 'synthesis');
  $('orchTask').readOnly = live;
  $('view-orch').classList.toggle('is-live', live);
  document.body.classList.toggle('orch-live', live);
  $('orchRun').classList.toggle('orch-primary-cta', !mode);
  setText('orchModeLabel', live ? 'Une mission tourne déjà · pas de deuxième lancement' : 'Lecture seule jusqu’au GO');
}

function setOrchRunning(active, deadline = 0) {
  ORCH_DEADLINE = active ? (deadline || ORCH_DEADLINE) : 0;
  const on = orchMissionActive();
  $('orchRun').disabled = on;
  $('orchRefresh').disabled = on;
  $('orchTask').disabled = on;
  const stop = $('orchStop');
  stop.disabled = !on;
  stop.classList.toggle('show', on);
  const spans = $('orchRun').querySelectorAll('span');
  if (spans.length) spans[spans.length - 1].textContent = on ? 'Mission en cours' : 'Consulter l’équipe';
  if (on) setOrchComposerMode('live');
  else if (!$('operatorLive').classList.contains('show')) setOrchComposerMode(ORCH_LAST_SYNTHESIS ? 'synthesis' : '');
  renderOrchAutonomy();
  if (on) updateOrchReadinessStrip(); else updateOrchPrimaryLabel();
  if (ORCH_CLOCK) clearInterval(ORCH_CLOCK);
  ORCH_CLOCK = null;
  updateOrchActiveBanner(on ? (ORCH_BUILD_ACTIVE ? 'Construction et vérification' : 'Consultation de l\'équipe') : '');
  const select = $('orchProjectSelect');
  select.disabled = on || select.options.length <= 1 || !select.value;
  if (on) {
    const tick = () => { renderOrchAgents(); updateOrchActiveBanner(ORCH_BANNER_STAGE); };
    tick();
    ORCH_CLOCK = setInterval(tick, 1000);
  }
}

async function loadOrchStatus() {
  if (!invoke) return;
  try {
    const st = (await invoke('orch_status', {})) || {};
    if (st.active) {
      setOrchRunning(true, st.deadlineAt || ORCH_DEADLINE);
      setText('orchHint', 'Mission active · ' + (st.runId || ''));
    } else if (!orchMissionActive()) {
      setOrchRunning(false);
    }
  } catch (e) {
    setText('orchHint', 'État Ruvezidoz : ' + boundedUiError(e));
  }
}

async function stopOrch() {
  const stop = $('orchStop');
  stop.disabled = true;
  setOrchState('red', 'Arrêt demandé');
  await persistOrchUiState('cancelling', orchTerminalEvent('warning', 'ORCH-CANCELLING', 'Annulation demandée ; aucune relance automatique.'));
  try {
    const runId = await invoke(ORCH_BUILD_ACTIVE ? 'orchestrator_stop' : 'orch_stop', {});
    setText('orchHint', 'Annulation transmise · ' + (runId || ''));
  } catch (e) {
    setText('orchHint', 'Arrêt impossible : ' + boundedUiError(e));
    stop.disabled = false;
  }
}

function orchLaunchSkeletonHtml(label) {
  const caption = esc(label || 'Les agents préparent leurs contributions…');
  const rows = [['full', 'm', 's'], ['m', 'full', 's'], ['s', 'm']].map((widths) =>
    `<div class="orch-skeleton-row"><span class="orch-skeleton-who"></span><div class="orch-skeleton-lines">${widths.map((w) => `<span class="orch-skeleton-line ${w}"></span>`).join('')}</div></div>`).join('');
  return `<div class="orch-empty orch-skeleton" role="status" aria-live="polite"><div class="orch-skeleton-caption"><i></i>${caption}</div>${rows}</div>`;
}

function clearOrchLaunchSkeleton() {
  const body = $('orBody');
  if (body) body.querySelectorAll('.orch-empty, .orch-skeleton').forEach((el) => el.remove());
}

// Ruvezidoz view: composer, team nodes and primary action

const ORCH_PREFERRED = ['fable', 'grok', 'codex', 'qwen'];

const orchTeamNodes = () => NODES.filter((n) => n.id !== 'chef');
const orchSelectedNodes = () => NODES.filter((n) => n.sel && n.id !== 'chef');
const orchOperatorLiveShown = () => $('operatorLive').classList.contains('show');
const orchTaskText = () => $('orchTask').value.trim();

// The Operator request shown in the panel that still waits for the user's OK.
function orchOperatorAwaitingOk() {
  const status = ORCH_OPERATOR_STATUS;
  const request = displayedOperatorRequest(status);
  if (!request) return null;
  const armed = !!(status && status.enabled && status.armedRequestId === request.requestId);
  return armed ? null : request;
}

function isNodeConsultReady(node) {
  if (!node || node.id === 'chef') return false;
  if (node.kind === 'local') return true;
  const entry = selectedOrchPane(node);
  return !!(entry && entry.consultationReady);
}

function autoSelectReadyAgents(force) {
  if (orchMissionActive() || ORCH_BUILD_ACTIVE) return false;
  const team = orchTeamNodes();
  let changed = false;
  if (force) {
    for (const node of team) {
      const ready = isNodeConsultReady(node);
      if (node.sel !== ready) { node.sel = ready; changed = true; }
    }
  } else if (!team.some((n) => n.sel)) {
    const ready = team.filter(isNodeConsultReady);
    if (ready.length) {
      let pick = ready.filter((n) => ORCH_PREFERRED.includes(n.id));
      if (!pick.length) pick = ready.slice(0, 3);
      for (const node of pick) node.sel = true;
      changed = true;
    }
  }
  for (const node of team) {
    if (!node.sel || node.kind !== 'cloud' || node.target) continue;
    const target = inferOrchTarget(node);
    if (target) { node.target = target; changed = true; }
  }
  if (changed) {
    renderOrchAgents();
    persistOrchUiState('draft');
  }
  return changed;
}

function orchPrimaryBlocker() {
  if (ORCH_OPERATOR_BUSY) return { level: 'warn', title: 'Operator occupé', detail: 'Une autorisation ou une mission Operator est en cours.' };
  if (ORCH_BUILD_ACTIVE) return { level: 'warn', title: 'Construction en cours', detail: 'Attends la fin du GO ou arrête proprement.' };
  if (orchMissionActive()) return { level: 'warn', title: 'Mission en cours', detail: 'La consultation tourne · tu peux arrêter si besoin.' };
  if (orchOperatorLiveShown()) {
    return { level: 'warn', title: 'Mission Operator en cours', detail: $('operatorLiveNote').textContent || 'La télémétrie live est affichée au-dessus.' };
  }
  const receipt = document.querySelector('#orBody .orch-build-receipt');
  if (receipt && !receipt.classList.contains('red') && !receipt.classList.contains('paused') && receipt.textContent.includes('CONSTRUCTION TERMINÉE')) {
    return { level: 'go', title: 'Construction terminée', detail: 'Le reçu VERT reste la vérité · une nouvelle consultation repart de zéro.' };
  }
  const request = orchOperatorAwaitingOk();
  if (request) {
    const what = request.intent === 'consult_then_build' ? 'consultation + build' : 'consultation';
    return { level: 'go', title: 'Mission préparée à autoriser', detail: `Une demande Operator attend ton OK (${what}).` };
  }
  if (!ORCH_PROJECT_ID) return { level: 'bad', title: 'Aucun atelier', detail: 'Configure un atelier *-corvane pour le parcours simple.' };
  if (!orchTaskText()) return { level: 'warn', title: 'Objectif manquant', detail: 'Décris le résultat attendu, puis lance la consultation.' };
  const { selected, ready, blocked } = orchTeamReadiness();
  if (!selected.length) return { level: 'warn', title: 'Équipe vide', detail: 'Coche au moins une IA prête, ou clique « Prendre le prêt ».' };
  if (blocked.length) {
    return {
      level: 'warn',
      title: `${blocked.length} IA à raccorder`,
      detail: `Ouvre ${blocked.map((n) => n.label).join(', ')} (client officiel), termine le dialogue, puis actualise.`,
    };
  }
  return { level: 'go', title: `Prêt · ${ready.length} IA`, detail: 'Lecture seule · GO d’écriture séparé.' };
}

function pressOrchLaunch(node) {
  const button = document.querySelector(`[data-orch-launch="${CSS.escape(node.id)}"]`);
  if (button && !button.disabled) button.click();
}

function openBlockedOrchAgents() {
  const blocked = orchSelectedNodes().filter((n) => n.kind === 'cloud' && !isNodeConsultReady(n));
  if (!blocked.length) {
    const candidates = NODES.filter((n) => ['fable', 'grok', 'codex'].includes(n.id) && n.kind === 'cloud' && !isNodeConsultReady(n)).slice(0, 2);
    for (const node of candidates) {
      node.sel = true;
      pressOrchLaunch(node);
    }
    renderOrchAgents();
    return;
  }
  for (const node of blocked.slice(0, 3)) pressOrchLaunch(node);
}

function updateOrchEmptyVudizuz() {
  const projects = Array.isArray(ORCH_PROJECTS) ? ORCH_PROJECTS : [];
  const show = !ORCH_PROJECT_ID || !orchSelectableProjects().length;
  $('orchEmptyVudizuz').classList.toggle('show', show);
  if (show) {
    setText('orchEmptyVudizuzDetail', projects.length
      ? 'Aucun atelier *-corvane git-prêt · vérifie le bac à sable.'
      : 'Aucun atelier · réessaie ou crée ~/projects/corvane-workbench.');
  }
}

function updateOrchReadinessStrip() {
  const blocker = orchPrimaryBlocker();
  const line = $('orchReadyLine');
  line.className = `orch-ready-line ${blocker.level}`;
  line.textContent = blocker.detail ? `${blocker.title} · ${blocker.detail}` : blocker.title;
  const active = orchMissionActive();
  const ready = orchTeamNodes().filter(isNodeConsultReady).length;
  const selected = orchSelectedNodes();
  const blocked = selected.filter((n) => n.kind === 'cloud' && !isNodeConsultReady(n)).length;
  const prepare = $('orchPrepareTeam');
  prepare.hidden = !(!active && ((!selected.length && ready > 0) || blocked > 0));
  prepare.disabled = active;
  prepare.textContent = blocked > 0 ? `Préparer (${blocked})` : 'Préparer';
  updateOrchEmptyVudizuz();
}

function updateOrchPrimaryLabel() {
  if (orchMissionActive()) return;
  const run = $('orchRun');
  const spans = run.querySelectorAll('span');
  const label = spans[spans.length - 1];
  const blocker = orchPrimaryBlocker();
  if (orchOperatorLiveShown()) {
    label.textContent = 'Mission en cours';
    run.disabled = true;
    run.title = blocker.detail || 'Une mission Operator est déjà en cours.';
    updateOrchReadinessStrip();
    return;
  }
  const request = orchOperatorAwaitingOk();
  if (request) {
    label.textContent = request.intent === 'consult_then_build' ? 'Autoriser la mission affichée' : 'Autoriser la consultation affichée';
    run.disabled = ORCH_OPERATOR_BUSY || ORCH_BUILD_ACTIVE;
  } else {
    label.textContent = 'Consulter l’équipe';
    run.disabled = ORCH_OPERATOR_BUSY || ORCH_BUILD_ACTIVE || !ORCH_PROJECT_ID || !orchTaskText();
  }
  run.title = blocker.detail || '';
  updateOrchReadinessStrip();
}

function primaryOrchAction() {
  if (ORCH_OPERATOR_BUSY || orchMissionActive() || ORCH_BUILD_ACTIVE || orchOperatorLiveShown()) return;
  if (orchOperatorAwaitingOk()) {
    toggleOperatorLane();
    return;
  }
  const blocker = orchPrimaryBlocker();
  if (blocker.level !== 'go') {
    const { selected, blocked } = orchTeamReadiness();
    if (!orchTaskText()) {
      $('orchTask').focus();
    } else if (!selected.length) {
      autoSelectReadyAgents(true);
    } else if (blocked.length) {
      const button = document.querySelector(`[data-orch-launch="${CSS.escape(blocked[0].id)}"]`);
      if (button) {
        for (let el = button.parentElement; el; el = el.parentElement) if (el.tagName === 'DETAILS') el.open = true;
        button.focus();
      }
    }
    setText('orchHint', blocker.detail);
    updateOrchReadinessStrip();
    return;
  }
  dispatchOrch();
}

function orchTaskInput() {
  ORCH_OPERATOR_PREVIEW_ID = '';
  if (ORCH_LAST_SYNTHESIS && orchTaskText() !== ORCH_SYNTH_TASK) invalidateOrchSynthesis('Mission modifiée · relance la consultation');
  updateOrchPrimaryLabel();
  updateOrchReadinessStrip();
  scheduleOrchStateSave();
}

function onOrchPlanEvent(event) {
  const payload = (event && event.payload) || {};
  if (!ORCH_BUILD_ACTIVE && ORCH_RECOVERY_STATE && ORCH_RECOVERY_STATE.runId && payload.runId === ORCH_RECOVERY_STATE.runId) {
    beginOrchRecoveryRun(ORCH_RECOVERY_STATE);
  }
  if (ORCH_BUILD_ACTIVE) handleOrchBuildEvent(payload);
  applyOperatorFilmEvent(payload);
}

function initOrch() {
  initOrchWorkspace();
  let localIndex = 0;
  NODES = ROSTER.filter((e) => e.model || e.kind === 'Cloud').map((e) => {
    const local = !!(e.free && e.model);
    return {
      id: e.id, label: e.display || e.id, kind: local ? 'local' : 'cloud', model: e.model || 'forfait',
      sel: ORCH_PREFERRED.includes(e.id), target: '',
      color: local ? COLORS[(localIndex++) % COLORS.length] : '#c99a52',
      runtimeState: '', runtimeDeadline: 0, runtimeDetail: '', connectionOpen: undefined,
    };
  });
  renderOrchAgents();

  $('orchRefresh').addEventListener('click', () => {
    refreshRuntime();
    refreshOrchPanes().then(() => {
      autoSelectReadyAgents(false);
      updateOrchReadinessStrip();
    });
  });
  $('orchRun').addEventListener('click', primaryOrchAction);
  $('orchStop').addEventListener('click', stopOrch);
  $('orchBuild').addEventListener('click', () => startOrchBuild());
  $('orchAuto').addEventListener('change', toggleOrchAutonomy);
  $('orchRecoveryResume').addEventListener('click', resumeOrchRecovery);
  $('orchRecoveryCancel').addEventListener('click', cancelOrchRecovery);
  $('operatorToggle').addEventListener('click', () => toggleOperatorLane());
  $('operatorDecline').addEventListener('click', () => declineOperatorRequest());
  $('orchPrepareTeam').addEventListener('click', () => {
    autoSelectReadyAgents(true);
    openBlockedOrchAgents();
    updateOrchReadinessStrip();
  });
  $('orchRetryProjects').addEventListener('click', () => loadOrchProjects().then(() => refreshOrchPanes()));
  document.querySelectorAll('[data-orch-ex]').forEach((b) => b.addEventListener('click', () => {
    if (orchMissionActive()) return;
    const task = $('orchTask');
    task.value = b.dataset.orchEx;
    task.focus();
    task.dispatchEvent(new Event('input'));
  }));
  $('orchTask').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      primaryOrchAction();
    }
  });
  $('orchTask').addEventListener('input', orchTaskInput);

  if (listen) {
    listen('orch:phase', (e) => {
      const text = e && e.payload !== undefined && e.payload !== null ? String(e.payload) : '';
      setOrchState('running', text);
      setOrchFlow(/synth/i.test(text) ? 'synth' : 'consult');
    });
    listen('orch:work-plan', (e) => handleOrchWorkPlan(e && e.payload));
    listen('orch:agent-state', (e) => handleOrchAgentState(e && e.payload));
    listen('orch:response', (e) => addOrchResp((e && e.payload) || {}));
    listen('orch:final', () => setOrchState('running', 'Synthèse produite · scellement backend'));
    listen('orchestrator:event', onOrchPlanEvent);
  }

  scheduleOperatorPoll(2000);
  pollOperatorLane();

  if (ORCH_RECOVERY_TIMER) clearInterval(ORCH_RECOVERY_TIMER);
  ORCH_RECOVERY_TIMER = setInterval(pollOrchRecovery, 5000);
  setTimeout(pollOrchRecovery, 700);

  initShadow();
}

// Ruvezidoz view: projects, autonomy and recovery

const ORCH_WORKBENCH_ID = 'vudizuz-corvane';
let ORCH_PROJECTS = [];
let ORCH_PROJECT_ID = '';
let ORCH_AUTONOMY = null;
let ORCH_AUTONOMY_BUSY = false;
let ORCH_RECOVERY_STATE = null;
let ORCH_RECOVERY_BUSY = false;
let ORCH_RECOVERY_TIMER = null;
let ORCH_PROJECT_SELECT_BOUND = false;

function isOrchVudizuz(project) {
  const id = project && typeof project.id === 'string' ? project.id : '';
  return id === ORCH_WORKBENCH_ID || id.endsWith('-corvane');
}

function orchDisplayedRequestProject() {
  const request = displayedOperatorRequest(ORCH_OPERATOR_STATUS);
  return request && request.projectId ? request.projectId : '';
}

function orchSelectableProjects() {
  const requested = orchDisplayedRequestProject();
  return ORCH_PROJECTS.filter((p) => isOrchVudizuz(p) || (requested && p.id === requested));
}

function orchChooseProject(preferred) {
  const selectable = orchSelectableProjects();
  return selectable.find((p) => p.id === preferred)
    || selectable.find((p) => p.id === ORCH_WORKBENCH_ID)
    || selectable[0]
    || null;
}

async function loadOrchProjects() {
  try {
    const rows = await invoke('project_list', {});
    ORCH_PROJECTS = Array.isArray(rows) ? rows : [];
    const preferred = orchDisplayedRequestProject() || ORCH_PROJECT_ID || ORCH_WORKBENCH_ID;
    const chosen = orchChooseProject(preferred);
    renderOrchProjects({ projectId: chosen ? chosen.id : '' });
    await loadOrchAutonomy();
  } catch (e) {
    ORCH_PROJECTS = [];
    ORCH_PROJECT_ID = '';
    $('orchProjects').textContent = '';
    setText('orchProjectHint', 'Vudizuz indisponible : ' + boundedUiError(e));
  }
}

function orchProjectFolder(project) {
  const parts = String(project.localPath || '').split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : (project.name || '');
}

function renderOrchProjects(options = {}) {
  const requested = options.projectId || orchDisplayedRequestProject() || ORCH_PROJECT_ID;
  const chosen = orchChooseProject(requested) || ORCH_PROJECTS.find((p) => p.id === requested) || null;
  ORCH_PROJECT_ID = chosen ? chosen.id : '';

  const preserve = !!options.preserveSelectedTargets || !!ORCH_OPERATOR_RUN;
  retargetOrchNodes(preserve);

  $('orchProjects').textContent = '';
  const select = $('orchProjectSelect');
  const selectable = orchSelectableProjects();
  select.textContent = '';
  if (selectable.length) {
    for (const p of selectable) {
      const option = document.createElement('option');
      option.value = p.id;
      option.textContent = p.name || p.id;
      option.selected = p.id === ORCH_PROJECT_ID;
      select.append(option);
    }
  } else {
    const option = document.createElement('option');
    option.value = '';
    option.textContent = 'Aucun atelier';
    select.append(option);
  }
  select.value = ORCH_PROJECT_ID;
  select.disabled = selectable.length <= 1 || orchMissionActive();
  select.title = selectable.length <= 1 ? 'Vudizuz de travail unique pour le parcours simple' : 'Changer d\'atelier';
  if (!ORCH_PROJECT_SELECT_BOUND) {
    ORCH_PROJECT_SELECT_BOUND = true;
    select.addEventListener('change', () => {
      if (orchMissionActive()) return;
      ORCH_PROJECT_ID = select.value;
      if (ORCH_LAST_SYNTHESIS) invalidateOrchSynthesis('Vudizuz modifié · relance la consultation');
      renderOrchProjects({ projectId: select.value });
      loadOrchAutonomy();
      renderOrchAgents();
      pollOperatorReadiness(true);
    });
  }

  const project = ORCH_PROJECTS.find((p) => p.id === ORCH_PROJECT_ID);
  if (project) {
    const gates = Array.isArray(project.gates) ? project.gates : [];
    const paths = Array.isArray(project.allowedPaths) ? project.allowedPaths : [];
    const hint = $('orchProjectHint');
    hint.textContent = `${orchProjectFolder(project)} · ${gates.length} gate(s) · ${paths.length} chemin(s) · ${project.gitReady ? 'écriture possible après GO' : 'écriture interdite'}`;
    hint.title = project.name || '';
    setText('orchContractProject', project.name || project.id);
    setText('orchContractGate', gates.length ? gates[0] : 'Aucune');
    setText('orchContractScope', `${paths.length} chemin(s)`);
    setText('orchContractWrite', project.gitReady ? 'Après synthèse + autorisation' : 'Interdite');
    const lcProject = $('lcProject');
    if (lcProject && !lcProject.value) lcProject.value = project.localPath || '';
  } else {
    setText('orchProjectHint', 'Aucun atelier configuré — le parcours simple attend un atelier *-corvane.');
    setText('orchContractProject', '—');
    setText('orchContractGate', '—');
    setText('orchContractScope', '—');
    setText('orchContractWrite', 'Interdite');
  }
  updateOrchBuildButton();
  updateOrchPrimaryLabel();
  updateOrchEmptyVudizuz();
}

function renderOrchAutonomy() {
  const status = ORCH_AUTONOMY;
  const active = !!(status && status.active);
  const box = $('orchAuto');
  box.checked = active;
  box.disabled = ORCH_AUTONOMY_BUSY || !ORCH_PROJECT_ID || orchMissionActive();
  $('orchAutoLabel').classList.toggle('active', active);
  const line = $('orchAutoStatus');
  line.classList.toggle('active', active);
  if (!ORCH_PROJECT_ID) {
    line.textContent = 'Vudizuz indisponible pour le mode autonome.';
  } else if (!status) {
    line.textContent = 'Reprises et changements de profil soumis au consentement de l’atelier.';
  } else if (active) {
    const left = Math.max(0, Number(status.expiresAt || 0) - Date.now() / 1000);
    const hours = Math.max(1, Math.ceil(left / 3600));
    const agents = Array.isArray(status.allowedAgents) ? status.allowedAgents.join(', ') : '';
    line.textContent = `Actif ${hours} h max · ${status.transitionsUsed || 0}/${status.maxTransitions || 0} transitions · ${agents}`;
  } else {
    line.textContent = status.detail || 'Mode autonome fermé pour cet atelier.';
  }
}

async function loadOrchAutonomy() {
  if (!invoke || !ORCH_PROJECT_ID) {
    ORCH_AUTONOMY = null;
    renderOrchAutonomy();
    return;
  }
  try {
    ORCH_AUTONOMY = (await invoke('autonomy_status', { projectId: ORCH_PROJECT_ID })) || null;
    renderOrchAutonomy();
  } catch (e) {
    ORCH_AUTONOMY = null;
    renderOrchAutonomy();
    $('orchAuto').checked = false;
    setText('orchAutoStatus', 'Mode auto : ' + boundedUiError(e));
  }
}

async function toggleOrchAutonomy() {
  if (ORCH_AUTONOMY_BUSY || !ORCH_PROJECT_ID) {
    renderOrchAutonomy();
    return;
  }
  const wanted = $('orchAuto').checked;
  ORCH_AUTONOMY_BUSY = true;
  renderOrchAutonomy();
  try {
    ORCH_AUTONOMY = wanted
      ? await invoke('autonomy_enable', { projectId: ORCH_PROJECT_ID, allowedAgents: orchSelectedNodes().map((n) => n.id), durationSecs: 43200 })
      : await invoke('autonomy_disable', { projectId: ORCH_PROJECT_ID });
  } catch (e) {
    setText('orchHint', 'Mode autonome : ' + boundedUiError(e));
    ORCH_AUTONOMY_BUSY = false;
    await loadOrchAutonomy();
  }
  ORCH_AUTONOMY_BUSY = false;
  renderOrchAutonomy();
}

const ORCH_TRANSITION_LABELS = {
  keep: 'conserver',
  lower_effort: 'réduire l’effort',
  switch_model: 'changer de modèle',
  switch_agent: 'passer le relais',
  switch_local: 'basculer en local',
  wait_for_reset: 'attendre le reset',
};

function orchRecoveryTerminal(status) {
  return !status || status.available === false || ['succeeded', 'blocked', 'cancelled'].includes(status.status);
}

function renderOrchRecovery(status) {
  ORCH_RECOVERY_STATE = status || null;
  const panel = $('orchRecovery');
  const terminal = orchRecoveryTerminal(status);
  panel.classList.toggle('show', !terminal);
  if (terminal) return;
  const list = (v) => (Array.isArray(v) ? v : []);
  const continuation = status.continuation || null;
  let title = 'Mission conservée';
  if (status.status === 'building') title = 'Mission en cours';
  else if (continuation && continuation.requiresConfirmation) title = 'Transition de réserve à confirmer';
  else if (status.canAutoResume) title = 'Reprise automatique prête';
  setText('orchRecoveryTitle', title);
  const parts = [
    status.message || '',
    list(status.readyAgents).length ? 'prêts : ' + list(status.readyAgents).join(', ') : '',
    list(status.waitingAgents).length ? 'attendus : ' + list(status.waitingAgents).join(', ') : '',
    `reprises ${status.retryCount || 0}/${status.maxRetries || 0}`,
    list(status.readyProfiles).join(' | '),
  ];
  if (continuation) {
    const action = ORCH_TRANSITION_LABELS[continuation.action] || continuation.action || '';
    parts.push(`réserve cognitive : ${action} · ${continuation.currentProfile || ''} → ${continuation.targetProfile || 'aucun profil disponible'}`);
    if (continuation.requiresConfirmation) parts.push('change le profil dans le client officiel, vérifie son affichage, puis reprends');
  }
  setText('orchRecoveryDetail', parts.filter(Boolean).join(' · '));
  $('orchRecoveryResume').disabled = !(status.canManualResume === true && !ORCH_BUILD_ACTIVE);
  $('orchRecoveryCancel').disabled = ORCH_BUILD_ACTIVE && status.status !== 'building';
}

function beginOrchRecoveryRun(status = ORCH_RECOVERY_STATE) {
  if (!status || !status.runId) return;
  ORCH_BUILD_ACTIVE = true;
  ORCH_BUILD_RUN_ID = status.runId;
  const total = Math.max(2, Number(status.totalTasks) || 2);
  const completed = Number(status.completedTasks) || 0;
  ORCH_BUILD_STEPS = {};
  ['implementation', 'review', 'validation'].slice(0, total).forEach((id, index) => {
    ORCH_BUILD_STEPS[id] = index < completed ? 'green' : (id === status.failedTask ? 'running' : 'pending');
  });
  $('orBody').innerHTML = orchBuildProgressHtml();
  setOrchFlow('build');
  setOrchRunning(true, nowSecs() + 3600);
  setOrchState('running', 'Reprise automatique');
  setText('orchHint', `Reprise du run ${status.runId} · tâches déjà vertes revalidées avant tout nouvel appel`);
  renderOrchRecovery(status);
}

function leaveOrchBuild() {
  ORCH_BUILD_ACTIVE = false;
  ORCH_BUILD_RUN_ID = '';
  setOrchRunning(false);
}

function finishOrchRecoveryRun(result) {
  const id = (ORCH_RECOVERY_STATE && ORCH_RECOVERY_STATE.projectId) || ORCH_PROJECT_ID;
  const project = ORCH_PROJECTS.find((p) => p.id === id) || { id, name: id || 'Projet' };
  renderOrchBuildReceipt(result, project);
  leaveOrchBuild();
}

function orchWaitingAnswer(text) {
  return /prochain contrôle|worker compatible|moteur occupé/i.test(text);
}

async function pollOrchRecovery() {
  if (!invoke || ORCH_RECOVERY_BUSY || ORCH_BUILD_ACTIVE) return;
  ORCH_RECOVERY_BUSY = true;
  try {
    const status = await invoke('orch_recovery_status', {});
    renderOrchRecovery(status);
    if (status && status.canAutoResume && !orchMissionActive()) {
      beginOrchRecoveryRun(status);
      const tick = (await invoke('orch_recovery_tick', {})) || {};
      renderOrchRecovery(tick.recovery);
      if (tick.result) {
        finishOrchRecoveryRun(tick.result);
      } else {
        // No receipt came back: the run ends here, and the next poll looks again soon.
        leaveOrchBuild();
        setTimeout(pollOrchRecovery, 500);
      }
    }
  } catch (e) {
    if (ORCH_BUILD_ACTIVE) leaveOrchBuild();
    const text = boundedUiError(e);
    if (!orchWaitingAnswer(String(e)) && !orchWaitingAnswer(text)) setText('orchHint', 'Continuité : ' + text);
  }
  ORCH_RECOVERY_BUSY = false;
}

async function resumeOrchRecovery() {
  const status = ORCH_RECOVERY_STATE;
  if (!status || !status.runId || ORCH_RECOVERY_BUSY) return;
  ORCH_RECOVERY_BUSY = true;
  try {
    beginOrchRecoveryRun(status);
    const result = await invoke('orch_build_resume', { runId: status.runId });
    finishOrchRecoveryRun(result || {});
  } catch (e) {
    leaveOrchBuild();
    setText('orchHint', 'Reprise différée : ' + boundedUiError(e));
  }
  ORCH_RECOVERY_BUSY = false;
  setTimeout(pollOrchRecovery, 500);
}

async function cancelOrchRecovery() {
  const status = ORCH_RECOVERY_STATE;
  if (!status || !status.runId) return;
  const button = $('orchRecoveryCancel');
  button.disabled = true;
  try {
    const answer = await invoke('orch_recovery_cancel', { runId: status.runId });
    renderOrchRecovery(answer);
    setText('orchHint', (answer && answer.message) || '');
  } catch (e) {
    setText('orchHint', 'Annulation impossible : ' + boundedUiError(e));
    button.disabled = false;
  }
}

// Ruvezidoz view: team cards and sessions

let ORCH_PANES = [];
let ORCH_OFFICIAL_CLI = [];
let ORCH_PANE_ERROR = null;

function paneMatchesAgent(agent, pane) {
  return !!(pane && agent && String(pane.agentId || '').toLowerCase() === String(agent).toLowerCase());
}

function paneMatchesOrchAgent(node, pane) {
  return !!node && paneMatchesAgent(node.id, pane);
}

function normalizeUiPath(path) {
  let p = String(path || '').replace(/\\/g, '/').replace(/\/+$/, '');
  if (/^[A-Za-z]:/.test(p)) p = p.toLowerCase();
  return p;
}

function pathInUiProject(current, root) {
  const path = normalizeUiPath(current);
  const base = normalizeUiPath(root);
  return !!path && !!base && (path === base || path.startsWith(base + '/'));
}

function orchConsultationEntries() {
  return [...ORCH_PANES, ...ORCH_OFFICIAL_CLI];
}

function isOrchOfficialCli(entry) {
  return !!entry && entry.kind === 'official-cli' && entry.target === 'official-cli:' + entry.agentId;
}

function updateOrchAvailabilityChips() {
  const entries = orchConsultationEntries();
  for (const agent of ROSTER.filter((e) => e.kind === 'Cloud')) {
    const chip = document.querySelector(`#chips .chip[data-agent="${CSS.escape(agent.id)}"]`);
    if (!chip) continue;
    const ready = entries.filter((e) => paneMatchesAgent(agent.id, e) && e.consultationReady);
    chip.classList.toggle('off', !ready.length);
    const dot = chip.querySelector('.dot');
    if (dot) dot.style.background = ready.length ? '#35ce96' : 'var(--dim2)';
    chip.title = ready.some(isOrchOfficialCli) ? 'CLI officielle · lecture seule'
      : ready.length ? 'Session de consultation prête' : 'Consultation indisponible';
  }
}

function selectedOrchPane(node) {
  if (!node || !node.target) return null;
  return orchConsultationEntries().find((e) => e.target === node.target && paneMatchesOrchAgent(node, e)) || null;
}

function paneInSelectedProject(pane) {
  return !!pane && !!ORCH_PROJECT_ID && pane.projectId === ORCH_PROJECT_ID;
}

function orchPaneOptions(node) {
  const options = [{ value: '', text: 'Choisir une consultation', selected: false }];
  const matching = orchConsultationEntries().filter((e) => paneMatchesOrchAgent(node, e));
  const ordered = [...matching.filter((e) => e.managedWorker), ...matching.filter((e) => !e.managedWorker)];
  for (const entry of ordered) {
    let text;
    if (isOrchOfficialCli(entry)) {
      text = 'CLI officielle · lecture seule · ' + (entry.label || '');
    } else {
      const scope = entry.managedWorker ? 'worker RW' : paneInSelectedProject(entry) ? 'projet' : 'général';
      const profile = [entry.modelId, entry.modeId].filter(Boolean).join(' · ');
      text = `${entry.label || entry.target} · ${scope}${profile ? ' · ' + profile : ''}`;
    }
    options.push({ value: entry.target, text: `${text} · ${entry.state || ''}`, selected: entry.target === node.target });
  }
  return options;
}

function inferOrchTarget(node) {
  const current = selectedOrchPane(node);
  if (current && !isOrchOfficialCli(current) && current.consultationReady && current.managedWorker && current.writeReady && paneInSelectedProject(current)) {
    return current.target;
  }
  const candidates = ORCH_PANES.filter((p) => paneMatchesOrchAgent(node, p) && p.consultationReady);
  const pick = candidates.find((p) => paneInSelectedProject(p) && p.managedWorker && p.writeReady)
    || ORCH_OFFICIAL_CLI.find((e) => paneMatchesOrchAgent(node, e) && isOrchOfficialCli(e) && e.consultationReady)
    || candidates.find((p) => paneInSelectedProject(p))
    || candidates.find((p) => !p.projectId && !p.managedWorker);
  return pick ? pick.target : '';
}

// Infers the session of every cloud node again; selected nodes keep a target when asked.
function retargetOrchNodes(preserve) {
  for (const node of NODES) {
    if (node.kind !== 'cloud') continue;
    if (preserve && node.sel && node.target) continue;
    const before = node.target;
    node.target = inferOrchTarget(node);
    if (before && before !== node.target && ORCH_LAST_SYNTHESIS) invalidateOrchSynthesis('Session modifiée · relance la consultation');
  }
}

function initOrchWorkspace() {
  const place = () => {
    const team = document.querySelector('#view-orch .orch-team');
    const slot = $('orchTeamSlot');
    const console_ = document.querySelector('#view-orch .orch-console');
    if (!team || !slot || !console_) return;
    const narrow = window.innerWidth <= 1180;
    if (narrow && team.parentElement !== slot) slot.append(team);
    else if (!narrow && team.parentElement !== console_) console_.prepend(team);
    slot.classList.toggle('has-team', team.parentElement === slot);
  };
  place();
  window.addEventListener('resize', place);
}

// Backend text for display: bounded, and empty stays empty.
function orchBoundedText(text) {
  return text ? boundedUiError(text) : '';
}

function orchCostLabel(agent) {
  if (typeof subscriptionCostLabel !== 'function' || typeof SUBSCRIPTION_BY_AGENT === 'undefined' || !SUBSCRIPTION_BY_AGENT) return '';
  const row = SUBSCRIPTION_BY_AGENT[agent];
  return row ? subscriptionCostLabel(row) : '';
}

const ORCH_FOCUS_KEYS = ['orchSelect', 'orchTarget', 'orchLaunch', 'orchSettings'];

function orchCardView(node) {
  const local = node.kind === 'local';
  const pane = local ? null : selectedOrchPane(node);
  const cli = isOrchOfficialCli(pane);
  const ready = local || !!(pane && pane.consultationReady);
  let consultation = pane;
  if (!local && ready) {
    consultation = ORCH_OFFICIAL_CLI.find((e) => paneMatchesOrchAgent(node, e) && isOrchOfficialCli(e) && e.consultationReady) || pane;
  }
  const cost = local ? '' : orchCostLabel(node.id);
  let profile = cost;
  if (pane) {
    profile = [pane.modelId || '', pane.modeId ? 'mode ' + pane.modeId : '',
      pane.quotaState && pane.quotaState !== 'unknown' ? 'quota ' + pane.quotaState : '', cost].filter(Boolean).join(' · ');
  }
  let connection;
  if (local) connection = 'Ollama direct · ' + node.model;
  else if (pane) {
    connection = orchBoundedText(pane.detail) + (profile ? ' · ' + profile : '');
    if (!cli) connection += paneInSelectedProject(pane) ? ' · atelier actif' : ' · session générale';
  } else connection = 'Ouvre le client officiel pour raccorder cette IA';
  const base = consultation && consultation !== pane
    ? `${orchBoundedText(consultation.detail)} · ${pane && pane.managedWorker ? 'Construction' : 'Session sélectionnée'} : ${connection}`
    : connection;
  let live = base;
  if (node.runtimeState) {
    live = node.runtimeDetail || node.runtimeState;
    if (node.runtimeState === 'queued' || node.runtimeState === 'injected') {
      live += ` · ${Math.max(0, Math.floor(Number(node.runtimeDeadline || 0) - Date.now() / 1000))}s max`;
    }
  }
  const stateClass = node.runtimeState || (pane && pane.state) || (ready ? 'ready' : 'missing');
  const brief = node.runtimeState ? live
    : local ? node.model
    : ready ? (cli ? 'Consultation CLI prête' : 'Session prête') : 'Connexion requise';
  const needsSession = !local && (!pane || !paneInSelectedProject(pane) || !pane.writeReady || !pane.managedWorker);
  const launchLabel = cli ? 'Ouvrir un worker de construction' : ORCH_PROJECT_ID ? 'Ouvrir ' + node.label : 'Ouvrir le client';
  const kindTag = local ? 'local' : cli ? 'CLI' : pane && pane.managedWorker ? 'worker' : 'forfait';
  return { local, pane, ready, base, live, stateClass, brief, needsSession, launchLabel, kindTag };
}

function orchNodeToggle(node, checked) {
  if (orchMissionActive()) return;
  node.sel = checked;
  if (ORCH_LAST_SYNTHESIS) invalidateOrchSynthesis('Équipe modifiée · relance la consultation');
  renderOrchAgents();
  updateSelCount();
  updateOrchReadinessStrip();
  persistOrchUiState('draft');
}

function renderOrchAgents() {
  const box = $('orchAgents');
  if (!box) return;
  for (const details of box.querySelectorAll('[data-orch-connection]')) {
    const node = NODES.find((n) => n.id === details.dataset.orchConnection);
    if (node) node.connectionOpen = details.open;
  }
  let focusKey = null;
  let focusAgent = null;
  const focused = document.activeElement;
  if (focused && box.contains(focused)) {
    focusKey = ORCH_FOCUS_KEYS.find((k) => focused.dataset && focused.dataset[k] !== undefined) || null;
    if (focusKey) focusAgent = focused.dataset[focusKey];
  }
  const active = orchMissionActive();
  box.textContent = '';
  for (const node of NODES) {
    const view = orchCardView(node);
    const card = document.createElement('div');
    card.className = 'orch-agent' + (node.sel ? ' selected' : '');
    card.dataset.orchAgent = node.id;

    const top = document.createElement('div');
    top.className = 'orch-agent-top';
    const check = document.createElement('input');
    check.type = 'checkbox';
    check.className = 'orch-agent-check';
    check.dataset.orchSelect = node.id;
    check.checked = !!node.sel;
    check.disabled = active;
    check.setAttribute('aria-label', `Inclure ${node.label} dans la mission`);
    check.addEventListener('change', () => {
      if (orchMissionActive()) { check.checked = !!node.sel; return; }
      orchNodeToggle(node, check.checked);
    });
    const dot = document.createElement('span');
    dot.className = 'orch-agent-dot';
    const name = document.createElement('span');
    name.className = 'orch-agent-name';
    name.textContent = node.label;
    const kind = document.createElement('span');
    kind.className = 'orch-agent-kind';
    kind.textContent = view.kindTag;
    top.append(check, dot, name, kind);
    top.addEventListener('click', (e) => {
      if (e.target === check || check.disabled || orchMissionActive()) return;
      check.checked = !check.checked;
      check.dispatchEvent(new Event('change'));
    });

    const state = document.createElement('div');
    state.className = 'orch-agent-state ' + view.stateClass;
    state.title = view.live;
    state.textContent = view.brief;
    card.append(top, state);

    if (!view.local) {
      const details = document.createElement('details');
      details.className = 'orch-connection';
      details.dataset.orchConnection = node.id;
      details.open = node.connectionOpen === undefined ? (node.sel && !view.ready) : !!node.connectionOpen;
      const summary = document.createElement('summary');
      summary.dataset.orchSettings = node.id;
      summary.textContent = 'Connexion et modèle';
      const label = document.createElement('label');
      label.className = 'orch-target-label';
      label.htmlFor = 'orch-target-' + node.id;
      label.textContent = 'Session ' + node.label;
      const select = document.createElement('select');
      select.id = 'orch-target-' + node.id;
      select.dataset.orchTarget = node.id;
      select.disabled = active;
      for (const o of orchPaneOptions(node)) {
        const option = document.createElement('option');
        option.value = o.value;
        option.textContent = o.text;
        option.selected = o.selected;
        select.append(option);
      }
      select.addEventListener('click', (e) => e.stopPropagation());
      select.addEventListener('change', () => {
        node.target = select.value;
        if (node.target) node.sel = true;
        if (ORCH_LAST_SYNTHESIS) invalidateOrchSynthesis('Session modifiée · relance la consultation');
        renderOrchAgents();
        updateSelCount();
        persistOrchUiState('draft');
      });
      details.append(summary, label, select);
      if (view.needsSession) {
        const launch = document.createElement('button');
        launch.type = 'button';
        launch.className = 'orch-agent-launch';
        launch.dataset.orchLaunch = node.id;
        launch.disabled = active;
        launch.textContent = view.launchLabel;
        launch.addEventListener('click', (e) => {
          e.stopPropagation();
          launchOrchSession(node.id, launch);
        });
        details.append(launch);
      }
      const detail = document.createElement('div');
      detail.className = 'orch-connection-detail';
      detail.textContent = view.base;
      details.append(detail);
      card.append(details);
    }
    box.append(card);
  }
  updateSelCount();
  updateOrchBuildButton();
  updateOrchReadinessStrip();
  if (focusKey) {
    const attr = focusKey.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
    const again = box.querySelector(`[data-${attr}="${CSS.escape(focusAgent)}"]`);
    if (again) again.focus({ preventScroll: true });
  }
}

async function launchOrchSession(agent, button) {
  const node = NODES.find((n) => n.id === agent);
  if (!node) return;
  if (button) {
    button.disabled = true;
    button.textContent = 'Ouverture…';
  }
  node.runtimeState = 'queued';
  node.runtimeDetail = 'démarrage de la session dédiée';
  renderOrchAgents();
  try {
    const pane = (await invoke('orch_launch_session', { agent, projectId: ORCH_PROJECT_ID || null })) || {};
    await refreshOrchPanes();
    const ready = !!pane.consultationReady;
    node.target = pane.target || '';
    node.sel = ready;
    if (ready) {
      node.runtimeState = '';
      node.runtimeDetail = '';
    } else {
      node.runtimeState = pane.state || 'blocked';
      node.runtimeDetail = pane.detail ? boundedUiError(pane.detail) : 'client en attente d\'une action humaine';
    }
    if (ORCH_LAST_SYNTHESIS) invalidateOrchSynthesis('Session modifiée · relance la consultation');
    renderOrchAgents();
    setText('orchHint', ready
      ? `${agent} est prêt dans ${pane.label || pane.target || ''}`
      : `Client en attente · ${pane.detail ? boundedUiError(pane.detail) : 'termine le dialogue dans le client officiel'} puis actualise.`);
  } catch (e) {
    const message = boundedUiError(e);
    node.runtimeState = 'failed';
    node.runtimeDetail = message;
    renderOrchAgents();
    setText('orchHint', 'Session non ouverte : ' + message);
  }
  updateOrchReadinessStrip();
}

async function refreshOrchPanes(options = {}) {
  if (!invoke) return false;
  const refresh = $('orchRefresh');
  refresh.disabled = true;
  let ok = false;
  try {
    const inventory = (await invoke('orch_consultation_inventory', {})) || {};
    ORCH_PANES = Array.isArray(inventory.panes) ? inventory.panes : [];
    ORCH_OFFICIAL_CLI = Array.isArray(inventory.officialCli) ? inventory.officialCli : [];
    ORCH_PANE_ERROR = inventory.paneError || null;
    updateOrchAvailabilityChips();
    retargetOrchNodes(!!options.preserveSelectedTargets || !!ORCH_OPERATOR_RUN);
    autoSelectReadyAgents(false);
    renderOrchAgents();
    updateOrchTeamHint();
    updateOrchPrimaryLabel();
    ok = true;
  } catch (e) {
    ORCH_PANES = [];
    ORCH_OFFICIAL_CLI = [];
    updateOrchAvailabilityChips();
    renderOrchAgents();
    setText('orchHint', 'Inventaire de consultation indisponible : ' + boundedUiError(e));
    updateOrchReadinessStrip();
  }
  if (!orchMissionActive()) refresh.disabled = false;
  return ok;
}

function orchTeamReadiness() {
  const selected = orchSelectedNodes();
  const ready = selected.filter((n) => n.kind === 'local' || !!(selectedOrchPane(n) || {}).consultationReady);
  const blocked = selected.filter((n) => !ready.includes(n));
  return { selected, ready, blocked };
}

function orchTeamSummaryText() {
  const { selected, ready, blocked } = orchTeamReadiness();
  if (!selected.length) return 'Aucune IA sélectionnée';
  const tail = blocked.length
    ? `${blocked.map((n) => n.label).join(', ')} à raccorder${ORCH_PANE_ERROR ? ' · tmux indisponible' : ''}`
    : 'consultation sans écriture';
  return `${ready.length}/${selected.length} prêtes · ${tail}`;
}

function updateOrchTeamHint() {
  const hint = $('orchHint');
  const text = orchTeamSummaryText();
  hint.textContent = text;
  hint.dataset.teamSummary = text;
}

function updateSelCount() {
  const { selected, ready } = orchTeamReadiness();
  setText('selCount', selected.length ? `${ready.length}/${selected.length} prête${ready.length > 1 ? 's' : ''}` : 'Aucune IA');
  const hint = $('orchHint');
  if (hint.dataset.teamSummary !== undefined && hint.textContent === hint.dataset.teamSummary) updateOrchTeamHint();
  const summary = $('orchTeamSummary');
  summary.textContent = '';
  for (const node of selected) {
    const pill = document.createElement('span');
    pill.className = 'orch-team-pill ' + (ready.includes(node) ? 'ready' : 'blocked');
    pill.append(document.createElement('i'), document.createTextNode(node.label));
    summary.append(pill);
  }
  updateOrchReadinessStrip();
}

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
