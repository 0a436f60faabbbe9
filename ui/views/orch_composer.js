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
  if (ORCH_ELSEWHERE) return { level: 'warn', title: 'Moteur occupé', detail: elsewhereLine(ORCH_ELSEWHERE) };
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
    run.disabled = ORCH_OPERATOR_BUSY || ORCH_BUILD_ACTIVE || !!ORCH_ELSEWHERE;
  } else {
    label.textContent = 'Consulter l’équipe';
    // The backend refuses a mission while an engine runs in another process.
    run.disabled = ORCH_OPERATOR_BUSY || ORCH_BUILD_ACTIVE || !!ORCH_ELSEWHERE || !ORCH_PROJECT_ID || !orchTaskText();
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
