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
// Engine work that another process runs on the state home, as the last
// status told it: no mission starts here while it lasts.
let ORCH_ELSEWHERE = null;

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
      // A delivery's copy belonged to its mission alone.
      ORCH_PROJECT_ID = isOrchDeliveryCopy(s.projectId) ? '' : (s.projectId || '');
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

// The view's status. `polled`: the read of the view's follow, which leaves
// the view as it is unless work runs elsewhere or just ended there.
async function loadOrchStatus(polled = false) {
  if (!invoke) return;
  try {
    const st = (await invoke('orch_status', {})) || {};
    const other = st.active ? null : workElsewhere(st, 'mission');
    if (polled && !other && !ORCH_ELSEWHERE) return;
    // Told, never stopped from here; every start of engine work follows it.
    ORCH_ELSEWHERE = other;
    showElsewhereNote('orchElsewhere', ORCH_ELSEWHERE);
    updateOrchBuildButton();
    renderOrchRecovery(ORCH_RECOVERY_STATE);
    if (!ORCH_OPERATOR_BUSY) renderOperatorLane(ORCH_OPERATOR_STATUS);
    if (st.active) {
      setOrchRunning(true, st.deadlineAt || ORCH_DEADLINE);
      setText('orchHint', 'Mission active · ' + (st.runId || ''));
    } else if (!orchMissionActive()) {
      setOrchRunning(false);
    }
  } catch (e) {
    if (!polled) setText('orchHint', 'État Ruvezidoz : ' + boundedUiError(e));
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
