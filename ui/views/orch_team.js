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

// The native side's refusal of a relative path the user typed, `what` naming
// it ("le projet"): the page says it first and sends nothing. Empty when the
// text is empty or absolute.
function uiRelativePathRefusal(text, what) {
  const t = String(text || '').trim();
  if (!t || t.startsWith('/')) return '';
  return `chemin absolu requis pour ${what} : « ${t} » est un chemin relatif (il doit commencer par /)`;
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
