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

// A delivery's private copy: registered for its own mission, never a workshop.
function isOrchDeliveryCopy(id) {
  return /^delivery-[0-9a-f]{24}-corvane$/.test(String(id || ''));
}

function isOrchVudizuz(project) {
  const id = project && typeof project.id === 'string' ? project.id : '';
  return (id === ORCH_WORKBENCH_ID || id.endsWith('-corvane')) && !isOrchDeliveryCopy(id);
}

function orchDisplayedRequestProject() {
  const request = displayedOperatorRequest(ORCH_OPERATOR_STATUS);
  return request && request.projectId ? request.projectId : '';
}

// The project a request names; a delivery copy only while its own mission
// runs.
function orchRequestedProject() {
  const running = ORCH_OPERATOR_RUN && ORCH_OPERATOR_RUN.projectId ? String(ORCH_OPERATOR_RUN.projectId) : '';
  if (running) return running;
  const displayed = orchDisplayedRequestProject();
  return isOrchDeliveryCopy(displayed) ? '' : displayed;
}

function orchSelectableProjects() {
  const requested = orchRequestedProject();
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
    const preferred = orchRequestedProject() || ORCH_PROJECT_ID || ORCH_WORKBENCH_ID;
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
  const requested = options.projectId || orchRequestedProject() || ORCH_PROJECT_ID;
  const chosen = orchChooseProject(requested)
    || ORCH_PROJECTS.find((p) => p.id === requested && !isOrchDeliveryCopy(p.id)) || null;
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
  // The backend refuses a resume while an engine runs in another process.
  if (ORCH_ELSEWHERE) parts.push('reprise impossible : ' + elsewhereLine(ORCH_ELSEWHERE));
  setText('orchRecoveryDetail', parts.filter(Boolean).join(' · '));
  $('orchRecoveryResume').disabled = !(status.canManualResume === true && !ORCH_BUILD_ACTIVE && !ORCH_ELSEWHERE);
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
