// Livraisons view: a private copy of one static page of a project, its browser
// checks before and after, the team mission authorised through the shared
// Operator lane, local acceptance and the export of the verified patch. Every
// verdict and fingerprint stays native; the view asks, shows, and keeps two
// things from starting at once.
(function () {
  'use strict';

  const LABELS = {
    verifying: 'Vérification en cours',
    interrupted: 'Vérification interrompue',
    baseline_changed: 'Original conservé altéré',
    scope_violation: 'Copie hors périmètre',
    source_changed: 'Projet original modifié depuis la copie',
    baseline_not_reproduced: 'Défaut initial à reproduire',
    awaiting_candidate: 'Correction attendue',
    stale: 'Copie modifiée · vérification à refaire',
    technical_checks_passed: 'Contrôles réussis · réception humaine restante',
    failed: 'Contrôles en échec',
    passed: 'Contrôles réussis',
    blocked_prerequisite: 'Navigateur ou contrat indisponible',
    cancelled: 'Vérification annulée',
    timeout: 'Délai de vérification dépassé',
    already_satisfied: 'Critères déjà satisfaits · aucune correction nécessaire',
    receipt_inconsistent: 'Reçu incomplet · vérification nécessaire',
    accepted: 'Copie acceptée localement · non publiée',
  };

  const WORKER_LABELS = {
    trust_dialog: 'confiance du dossier à confirmer dans le client',
    authentication: 'connexion au client requise',
    auth_dialog: 'connexion au client requise',
    approval_dialog: 'approbation en attente dans le client',
    user_draft: 'brouillon humain à préserver',
    quota_dialog: 'quota indisponible',
    ready: 'prêt',
    unknown: 'démarrage ou état non reconnu',
  };

  const FINAL_EXECUTIONS = ['consulted', 'succeeded', 'failed', 'cancelled'];
  const TEAM_READY = 'Équipe prête · aucune mission lancée';
  const PREVIEW_LABEL = 'Charger les aperçus locaux';
  const PNG_URL = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;

  const state = {
    selected: '',
    rows: [],
    busy: false,
    previewBusy: false,
    timer: null,
    refreshEpoch: 0,
    prepared: null,
    missionRunning: false,
    missionCancelRequested: false,
    missionControl: null,
    stopping: false,
    lane: null,
    recovery: null,
    restoredMission: '',
    invalidatedRequests: new Set(),
    missionOutcomes: new Map(),
    // Lines written by actions, kept across renders.
    progress: '',
    exportLine: '',
    polling: false,
  };

  const byId = (id) => document.getElementById(id);
  const label = (status) => LABELS[status] || String(status === null || status === undefined ? '' : status);
  const list = (v) => (Array.isArray(v) ? v : []);

  // ---------- what the page shares (Ruvezidoz Operator state) ----------

  // The page's own script, with every view, runs before this one.
  const terminalOf = (requestId) => (Object.prototype.hasOwnProperty.call(ORCH_OPERATOR_TERMINAL, requestId) ? ORCH_OPERATOR_TERMINAL[requestId] : '');

  // ---------- small helpers ----------

  const errorText = (e) => (e instanceof Error ? e.message : String(e === null || e === undefined ? '' : e));
  function setError(e) {
    byId('deliveryError').textContent = e === '' ? '' : errorText(e);
  }
  const currentRow = () => state.rows.find((r) => r && r.id === state.selected) || null;
  const executionOf = (m) => (m && typeof m.execution_status === 'string' ? m.execution_status : '');
  const expired = (m) => !(Number(m && m.expires_at) > nowSecs());
  const recoveryStatus = (s) => (s === 'waiting_resource' ? 'waiting_resources' : String(s || ''));

  function missionActive(d) {
    const m = d && d.mission;
    if (!m || !m.request_id || terminalOf(m.request_id)) return false;
    const execution = executionOf(m);
    if (m.status === 'claimed' && execution !== 'consulted') return true;
    if (state.lane && state.lane.activeRequestId === m.request_id) return true;
    const run = ORCH_OPERATOR_RUN;
    if (run && run.requestId === m.request_id) return true;
    const r = state.recovery;
    if (r && r.available && r.projectId === d.project_id
        && ['building', 'waiting_resources'].includes(recoveryStatus(r.status))) return true;
    return !!execution && !FINAL_EXECUTIONS.includes(execution);
  }

  const active = (d) => state.busy || state.stopping || state.missionRunning || (!!d && (missionActive(d) || d.status === 'verifying'));

  function sameTeam(agents) {
    const team = list(agents).map(String);
    if (team.length !== 2 || team[0] === team[1]) return false;
    const chosen = [byId('deliveryAgent1').value, byId('deliveryAgent2').value].sort();
    team.sort();
    return team[0] === chosen[0] && team[1] === chosen[1];
  }

  function shownMission(d) {
    if (!d || !d.mission) return null;
    const m = { ...d.mission };
    const end = terminalOf(m.request_id);
    if (end) m.status = end === 'cancelled' ? 'declined' : end;
    else if (executionOf(m) === 'consulted') m.status = 'consulted';
    return m;
  }

  function clearPreviews() {
    for (const id of ['deliveryBefore', 'deliveryAfter']) {
      const img = byId(id);
      img.removeAttribute('src');
      img.hidden = true;
    }
  }

  function copyTeam(agents) {
    const team = list(agents);
    if (team.length < 2) return;
    setChoice(byId('deliveryAgent1'), team[0]);
    setChoice(byId('deliveryAgent2'), team[1]);
  }
  function setChoice(select, value) {
    if ([...select.options].some((o) => o.value === value)) select.value = value;
  }

  // ---------- markup ----------

  const MARKUP = `
<div class="delivery-layout">
  <div class="delivery-side">
    <div class="delivery-head">
      <div><h1>Livraisons</h1><p class="delivery-sub">Correction web · projet statique</p></div>
      <button id="deliveryRefresh" type="button" title="Actualiser les livraisons" aria-label="Actualiser les livraisons">↻</button>
    </div>
    <form id="deliveryForm" class="delivery-form">
      <h2>Nouvelle livraison</h2>
      <label for="deliverySource">Projet original</label>
      <select id="deliverySource" required></select>
      <button id="deliveryChooseSource" type="button">Choisir un dossier</button>
      <label for="deliveryFile">Fichier HTML</label>
      <input id="deliveryFile" value="index.html" required maxlength="180" autocomplete="off">
      <label for="deliveryAssets">CSS, JavaScript et ressources · un chemin relatif par ligne</label>
      <textarea id="deliveryAssets" rows="2" maxlength="6000"></textarea>
      <label for="deliveryObjective">Résultat attendu</label>
      <textarea id="deliveryObjective" rows="4" required maxlength="4000"></textarea>
      <label for="deliverySelector">Élément à garder accessible</label>
      <input id="deliverySelector" value="button" required maxlength="160" autocomplete="off">
      <ul class="delivery-facts"><li>390 × 844 et 1280 × 800</li><li>Débordement horizontal et élément non masqué</li><li>Copie privée · aucun déploiement</li></ul>
      <button id="deliveryCreate" class="delivery-primary" type="submit">Préparer la copie</button>
    </form>
    <div class="delivery-history-box">
      <h2>Historique</h2>
      <div id="deliveryHistory" class="delivery-history"></div>
    </div>
  </div>
  <div class="delivery-main">
    <p id="deliveryError" role="alert"></p>
    <p id="deliveryEmpty" class="delivery-empty">Aucune livraison sélectionnée.</p>
    <div id="deliveryDetail" hidden>
      <div class="delivery-title-row">
        <h2 id="deliveryTitle"></h2>
        <span id="deliveryStatus" role="status" aria-live="polite"></span>
      </div>
      <p id="deliveryObjectiveRead"></p>
      <div class="delivery-team">
        <label for="deliveryAgent1">Équipe</label>
        <select id="deliveryAgent1"><option value="codex">Codex</option><option value="grok">Grok</option><option value="fable">Fable</option></select>
        <label for="deliveryAgent2">Second agent</label>
        <select id="deliveryAgent2"><option value="grok">Grok</option><option value="codex">Codex</option><option value="fable">Fable</option></select>
      </div>
      <div class="delivery-actions">
        <button id="deliveryBaseline" type="button">Vérifier l’original</button>
        <button id="deliveryOrchestrate" type="button">Préparer l’équipe</button>
        <button id="deliveryVerify" type="button">Vérifier la copie</button>
        <button id="deliveryExport" type="button">Exporter le patch vérifié</button>
        <button id="deliveryStop" type="button" hidden>Arrêter</button>
      </div>
      <p id="deliveryWorkerStatus" role="status"></p>
      <div id="deliveryMission" class="delivery-mission" hidden>
        <h3 id="deliveryMissionHeading"></h3>
        <pre id="deliveryMissionText"></pre>
        <button id="deliveryGo" class="delivery-primary" type="button" hidden>Autoriser cette correction</button>
      </div>
      <p id="deliveryProgress" role="status"></p>
      <div id="deliveryChecks" class="delivery-phases"></div>
      <div class="delivery-preview-box">
        <h3>Avant / après</h3>
        <button id="deliveryPreview" type="button">${PREVIEW_LABEL}</button>
        <div class="delivery-previews">
          <figure><img id="deliveryBefore" alt="Aperçu de l’original conservé" hidden><figcaption>Original conservé · 390 × 844</figcaption></figure>
          <figure><img id="deliveryAfter" alt="Aperçu de la copie actuelle" hidden><figcaption>Copie actuelle · aperçu non certifiant</figcaption></figure>
        </div>
      </div>
      <p id="deliveryExportStatus" role="status"></p>
      <div class="delivery-review">
        <h3>Réception</h3>
        <ul id="deliveryRemaining"></ul>
        <button id="deliveryAccept" type="button">Marquer cette copie acceptée</button>
      </div>
    </div>
  </div>
</div>`;

  // ---------- rendering ----------

  function renderHistory() {
    const box = byId('deliveryHistory');
    const locked = state.busy || state.stopping || state.missionRunning;
    box.replaceChildren(...state.rows.map((d) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'delivery-history-item';
      b.disabled = locked;
      b.setAttribute('aria-current', d.id === state.selected ? 'true' : 'false');
      const objective = document.createElement('span');
      objective.textContent = d.objective || '';
      const small = document.createElement('small');
      small.textContent = label(d.status);
      b.append(objective, small);
      b.addEventListener('click', () => {
        state.selected = d.id;
        state.prepared = null;
        state.restoredMission = '';
        state.missionCancelRequested = false;
        state.progress = '';
        state.exportLine = '';
        clearPreviews();
        render();
      });
      return b;
    }));
  }

  function renderChecks(d) {
    const box = byId('deliveryChecks');
    box.replaceChildren(...[['Avant', d.baseline], ['Après', d.candidate]].map(([title, receipt]) => {
      const phase = document.createElement('div');
      phase.className = 'delivery-check-phase';
      const h = document.createElement('h3');
      h.textContent = title;
      phase.append(h);
      if (!receipt) {
        const p = document.createElement('p');
        p.textContent = 'Non vérifié';
        phase.append(p);
        return phase;
      }
      const status = document.createElement('p');
      status.className = 'delivery-check-status';
      status.textContent = label(receipt.status);
      phase.append(status);
      for (const c of list(receipt.checks)) {
        const row = document.createElement('div');
        row.className = 'delivery-check';
        const vp = c && c.viewport ? c.viewport : {};
        const size = (v) => (v === null || v === undefined || v === '' ? '?' : String(v));
        row.textContent = `${size(vp.width)} × ${size(vp.height)} · `
          + (c && c.eligible ? `${c.checks_passed ?? 0}/${c.checks_total ?? 0}` : 'Indisponible');
        row.title = c && c.detail ? String(c.detail) : '';
        phase.append(row);
      }
      const digest = document.createElement('div');
      digest.className = 'delivery-digest';
      digest.textContent = 'SHA-256 ' + (receipt.artifact_sha256 || '');
      phase.append(digest);
      return phase;
    }));
  }

  function render() {
    const d = currentRow();
    const section = byId('view-delivery');
    section.classList.toggle('has-selection', !!d);
    byId('deliveryDetail').hidden = !d;
    byId('deliveryEmpty').hidden = !!d;
    const busy = active(d);
    byId('deliveryCreate').disabled = busy;
    byId('deliveryChooseSource').disabled = busy;
    renderHistory();
    byId('deliveryExportStatus').textContent = state.exportLine;
    if (!d) {
      byId('deliveryProgress').textContent = state.progress;
      return;
    }

    let m = shownMission(d);
    const running = state.missionRunning || missionActive(d);
    const p = state.prepared;
    if (p && p.delivery_id === d.id && (!m || m.request_id !== p.request_id || m.request_sha256 !== p.request_sha256 || m.status !== 'pending')) {
      state.prepared = null;
    }
    if (m && m.request_id && m.request_id !== state.restoredMission && !state.invalidatedRequests.has(m.request_id)) {
      state.restoredMission = m.request_id;
      copyTeam(m.agents);
    }
    if (!state.prepared && m && m.status === 'pending' && !state.invalidatedRequests.has(m.request_id) && !expired(m)) {
      state.prepared = { ...d.mission, delivery_id: d.id };
    }
    const prepared = state.prepared && state.prepared.delivery_id === d.id ? state.prepared : null;
    const pendingAuth = !!prepared && !expired(prepared) && !running;

    const box = byId('deliveryMission');
    const boxMission = pendingAuth ? prepared : m;
    box.hidden = !boxMission;
    if (boxMission) {
      byId('deliveryMissionHeading').textContent = pendingAuth ? 'Mission à autoriser' : (running ? 'Mission autorisée' : 'Dernière mission');
      byId('deliveryMissionText').textContent = `${list(boxMission.agents).join(' + ')}\n\n${boxMission.task || ''}`;
    }
    const go = byId('deliveryGo');
    go.hidden = !pendingAuth;
    go.disabled = !pendingAuth || busy || !sameTeam(prepared.agents);
    byId('deliveryAgent1').disabled = busy;
    byId('deliveryAgent2').disabled = busy;

    const lane = state.lane || {};
    const run = ORCH_OPERATOR_RUN;
    const interrupted = !!m && m.status === 'claimed' && !executionOf(m) && !state.missionRunning
      && lane.activeRequestId !== m.request_id && !(run && run.requestId === m.request_id);
    const execution = executionOf(m);
    const outcome = state.missionOutcomes.get(d.id) || '';
    const progress = byId('deliveryProgress');
    if (running) {
      const r = state.recovery;
      const waiting = r && r.available && r.projectId === d.project_id && recoveryStatus(r.status) === 'waiting_resources';
      if (state.missionCancelRequested || execution === 'cancelling') progress.textContent = 'Arrêt de la mission demandé';
      else if (interrupted) progress.textContent = 'Mission interrompue · autorisation à renouveler';
      else if (execution === 'paused' || waiting) progress.textContent = 'Mission conservée · attente de ressources';
      else if (ORCH_BUILD_ACTIVE || execution === 'building') progress.textContent = 'Correction et contrôles en cours';
      else if (execution === 'authorized') progress.textContent = 'Mission autorisée · prise en charge en attente';
      else progress.textContent = 'Consultation de l’équipe en cours';
    } else if (!state.busy && !state.stopping) {
      const byStatus = {
        failed: 'Mission en échec · nouvelle préparation requise',
        declined: 'Mission annulée · aucune reprise autorisée',
        consulted: 'Consultation terminée · consulter les contrôles',
        succeeded: 'Mission terminée · consulter les contrôles',
      };
      progress.textContent = outcome || (m && byStatus[m.status]) || state.progress;
    } else {
      progress.textContent = state.progress;
    }

    if (m && !state.missionRunning) {
      const byStatus = { pending: TEAM_READY, failed: 'Mission en échec', declined: 'Mission annulée', consulted: 'Consultation terminée', succeeded: 'Mission terminée' };
      byId('deliveryWorkerStatus').textContent = running
        ? (interrupted ? 'Mission interrompue' : 'Équipe engagée pour la mission affichée')
        : (outcome || byStatus[m.status] || String(m.status || ''));
    }

    byId('deliveryTitle').textContent = `${d.entrypoint || ''} · ${String(d.id || '').slice(0, 8)}`;
    byId('deliveryObjectiveRead').textContent = d.objective || '';
    const badge = byId('deliveryStatus');
    if (running) {
      badge.textContent = interrupted ? 'Mission interrompue' : 'Mission en cours';
      badge.dataset.state = interrupted ? 'mission_interrupted' : 'mission_running';
    } else {
      badge.textContent = label(d.status);
      badge.dataset.state = String(d.status || '');
    }

    byId('deliveryBaseline').disabled = busy;
    byId('deliveryVerify').disabled = busy;
    byId('deliveryPreview').disabled = busy || state.previewBusy;
    const accept = byId('deliveryAccept');
    accept.disabled = busy || d.status !== 'technical_checks_passed';
    accept.textContent = d.status === 'accepted' ? 'Copie acceptée' : 'Marquer cette copie acceptée';
    byId('deliveryExport').disabled = busy || !['technical_checks_passed', 'accepted'].includes(d.status);
    byId('deliveryOrchestrate').disabled = busy || d.source_unchanged !== true || !d.baseline || d.baseline.status !== 'failed'
      || !['awaiting_candidate', 'failed', 'stale', 'cancelled', 'timeout'].includes(d.status);
    const stop = byId('deliveryStop');
    stop.hidden = !busy;
    stop.disabled = state.stopping;

    renderChecks(d);
    byId('deliveryRemaining').replaceChildren(...list(d.remaining).map((t) => {
      const li = document.createElement('li');
      li.textContent = String(t);
      return li;
    }));
  }

  // ---------- refresh ----------

  async function refresh() {
    const call = invoke;
    if (!call || state.busy) return;
    const epoch = ++state.refreshEpoch;
    try {
      const answer = await call('delivery_list', {});
      const rows = list(answer).filter((r) => r && typeof r === 'object');
      let lane = state.lane;
      let recovery = state.recovery;
      if (rows.some((r) => r.mission)) {
        lane = await call('operator_lane_status', {});
        recovery = await call('orch_recovery_status', {});
      }
      if (epoch !== state.refreshEpoch) return;
      state.lane = lane;
      state.recovery = recovery;
      for (const r of rows) {
        const execution = executionOf(r.mission);
        if (['succeeded', 'failed', 'cancelled'].includes(execution)) ORCH_OPERATOR_TERMINAL[r.mission.request_id] = execution;
      }
      const before = currentRow();
      state.rows = rows;
      if (!state.selected || !currentRow()) state.selected = rows.length ? rows[0].id : '';
      const after = currentRow();
      if (!before || !after || before.id !== after.id || before.current_sha256 !== after.current_sha256) clearPreviews();
      render();
      const sources = byId('deliverySource');
      if (!sources.options.length) {
        const found = list(await call('delivery_sources', {}));
        if (!sources.options.length) for (const s of found) addSource(s);
      }
    } catch (e) {
      if (epoch === state.refreshEpoch) setError(e);
    }
  }

  function addSource(source) {
    const select = byId('deliverySource');
    if (!source || !source.id) return;
    if (![...select.options].some((o) => o.value === source.id)) {
      const option = document.createElement('option');
      option.value = source.id;
      option.textContent = source.name || source.id;
      select.append(option);
    }
  }

  // ---------- actions ----------

  function buildInput() {
    const selector = byId('deliverySelector').value.trim();
    return {
      source_project_id: byId('deliverySource').value,
      entrypoint: byId('deliveryFile').value.trim(),
      assets: byId('deliveryAssets').value.split(/\r?\n/).map((s) => s.trim()).filter(Boolean),
      objective: byId('deliveryObjective').value.trim(),
      scenarios: [[390, 844], [1280, 800]].map(([width, height]) => ({
        schema: 'corvane.web-tests.v1',
        viewport: { width, height },
        timeout_ms: 8000,
        steps: [{ op: 'page_no_horizontal_overflow' }, { op: 'element_unclipped', selector }],
      })),
    };
  }

  async function create(event) {
    event.preventDefault();
    const call = invoke;
    if (!call || active(currentRow())) return;
    state.busy = true;
    state.refreshEpoch += 1;
    render();
    setError('');
    let created = null;
    try {
      const record = await call('delivery_prepare', { input: buildInput() });
      if (!record || !record.id) throw new Error('DELIVERY-PREPARE: réponse invalide');
      state.selected = record.id;
      state.prepared = null;
      state.progress = '';
      state.exportLine = '';
      state.rows = [record, ...state.rows.filter((r) => r.id !== record.id)];
      clearPreviews();
      created = record;
    } catch (e) {
      setError(e);
    }
    state.busy = false;
    render();
    if (created && state.selected === created.id && !byId('deliveryError').textContent) await verify(true);
  }

  async function verify(baseline) {
    const call = invoke;
    const d = currentRow();
    if (!call || !d || active(d)) return;
    state.busy = true;
    state.refreshEpoch += 1;
    setError('');
    state.progress = baseline ? 'Vérification de l’original · délai maximal 65 s' : 'Vérification de la copie · délai maximal 65 s';
    render();
    try {
      await call('delivery_verify', { id: d.id, baseline });
    } catch (e) {
      setError(e);
    }
    state.busy = false;
    state.progress = '';
    await refresh();
  }

  async function chooseSource() {
    const call = invoke;
    if (!call || active(currentRow())) return;
    state.busy = true;
    setError('');
    render();
    try {
      const source = await call('delivery_choose_source', {});
      if (source && source.id) {
        addSource(source);
        byId('deliverySource').value = source.id;
      }
    } catch (e) {
      setError(e);
    }
    state.busy = false;
    render();
  }

  async function accept() {
    const call = invoke;
    const d = currentRow();
    if (!call || !d || active(d) || d.status !== 'technical_checks_passed') return;
    state.busy = true;
    state.refreshEpoch += 1;
    setError('');
    render();
    try {
      await call('delivery_accept', { id: d.id, expectedSha256: d.current_sha256 });
    } catch (e) {
      setError(e);
    }
    state.busy = false;
    await refresh();
  }

  async function exportPatch() {
    const call = invoke;
    const d = currentRow();
    if (!call || !d || active(d) || byId('deliveryExport').disabled) return;
    state.busy = true;
    state.refreshEpoch += 1;
    setError('');
    state.exportLine = 'Rejeu du patch en cours';
    render();
    try {
      const saved = await call('delivery_export_patch', { id: d.id, expectedSha256: d.current_sha256 });
      state.exportLine = saved === true ? 'Patch enregistré · original inchangé' : 'Enregistrement annulé';
    } catch (e) {
      state.exportLine = '';
      setError(e);
    }
    state.busy = false;
    await refresh();
    render();
  }

  async function stop() {
    const call = invoke;
    const d = currentRow();
    if (!call || state.stopping || !d) return;
    state.stopping = true;
    setError('');
    try {
      if (state.missionRunning || missionActive(d)) {
        const m = d.mission || {};
        const request = state.missionControl
          || { deliveryId: d.id, requestId: m.request_id, requestSha256: m.request_sha256, projectId: d.project_id };
        state.missionCancelRequested = true;
        const run = ORCH_OPERATOR_RUN;
        if (run && run.requestId === request.requestId) run.cancelRequested = true;
        if (state.missionControl) state.missionControl.cancelRequested = true;
        state.invalidatedRequests.add(request.requestId);
        ORCH_OPERATOR_REVOKED.add(request.requestId);
        render();
        await revokeOperatorAuthorization(request);
        state.missionOutcomes.set(d.id, 'Arrêt demandé · consulter le dernier état');
      } else {
        await call('delivery_cancel', { id: d.id });
        state.progress = 'Arrêt demandé · contrôle navigateur courant borné à 20 s';
      }
    } catch (e) {
      setError(e);
    }
    state.stopping = false;
    await refresh();
    render();
  }

  async function loadPreviews() {
    const call = invoke;
    const d = currentRow();
    if (!call || !d || state.previewBusy) return;
    const id = d.id;
    state.previewBusy = true;
    setError('');
    byId('deliveryPreview').textContent = 'Captures en cours…';
    render();
    try {
      const before = await call('delivery_preview', { id, phase: 'baseline' });
      const after = await call('delivery_preview', { id, phase: 'candidate' });
      if (state.selected === id) {
        const shown = [['deliveryBefore', before], ['deliveryAfter', after]];
        if (shown.some(([, url]) => typeof url !== 'string' || !PNG_URL.test(url))) {
          setError('Aperçu invalide');
        } else {
          for (const [imgId, url] of shown) {
            const img = byId(imgId);
            img.src = url;
            img.hidden = false;
          }
        }
      }
    } catch (e) {
      if (state.selected === id) setError(e);
    }
    state.previewBusy = false;
    byId('deliveryPreview').textContent = PREVIEW_LABEL;
    render();
  }

  function preflightText(report) {
    const parts = list(report && report.workers).map((w) => {
      const worker = w || {};
      const why = worker.error || worker.next_action || WORKER_LABELS[worker.state] || String(worker.state ?? '');
      return `${worker.agent || ''} : ${why}`;
    });
    if (!parts.length) return 'Prérequis indisponibles · aucune mission lancée';
    if (report.next) parts.push(String(report.next));
    return parts.join(' · ');
  }

  async function prepareTeam() {
    const call = invoke;
    const d = currentRow();
    if (!call || !d || active(d)) return;
    setError('');
    if (!!ORCH_DEADLINE || ORCH_BUILD_ACTIVE || ORCH_OPERATOR_STATUS.activeRequestId) {
      setError('Une mission est déjà active dans Ruvezidoz.');
      return;
    }
    state.busy = true;
    state.refreshEpoch += 1;
    render();
    try {
      const agents = [byId('deliveryAgent1').value, byId('deliveryAgent2').value];
      if (agents[0] === agents[1]) throw new Error('Choisir deux agents distincts.');
      const answer = await call('delivery_prepare_mission', { id: d.id, agents });
      const row = state.rows.find((r) => r.id === d.id);
      if (answer && answer.request_id) {
        state.invalidatedRequests.delete(answer.request_id);
        state.prepared = { ...answer, delivery_id: d.id };
        if (row) row.mission = { ...answer, status: 'pending' };
        state.restoredMission = answer.request_id;
        copyTeam(answer.agents);
        state.missionOutcomes.delete(d.id);
        state.missionCancelRequested = false;
        byId('deliveryWorkerStatus').textContent = TEAM_READY;
      } else {
        state.prepared = null;
        if (row && row.mission && row.mission.status === 'pending') state.invalidatedRequests.add(row.mission.request_id);
        const text = preflightText(answer);
        state.missionOutcomes.set(d.id, text);
        byId('deliveryWorkerStatus').textContent = text;
      }
    } catch (e) {
      setError(e);
    }
    state.busy = false;
    render();
  }

  async function teamChanged() {
    const d = currentRow();
    if (!d || active(d)) return;
    const pending = d.mission && d.mission.status === 'pending' ? { ...d.mission, delivery_id: d.id } : null;
    const withdrawn = state.prepared || pending;
    state.prepared = null;
    if (!withdrawn) {
      render();
      return;
    }
    state.busy = true;
    state.refreshEpoch += 1;
    state.invalidatedRequests.add(withdrawn.request_id);
    ORCH_OPERATOR_REVOKED.add(withdrawn.request_id);
    const text = 'Équipe modifiée · préparation à refaire';
    state.missionOutcomes.set(d.id, text);
    byId('deliveryWorkerStatus').textContent = text;
    render();
    try {
      await revokeOperatorAuthorization({ deliveryId: withdrawn.delivery_id || d.id, requestId: withdrawn.request_id, requestSha256: withdrawn.request_sha256 });
    } catch (e) {
      setError(e);
    }
    state.busy = false;
    render();
  }

  async function authorise() {
    const call = invoke;
    const d = currentRow();
    const p = state.prepared;
    if (!call || !d || byId('deliveryGo').disabled || active(d) || !p || p.delivery_id !== d.id || expired(p) || !sameTeam(p.agents)) return;
    if (!!ORCH_DEADLINE || ORCH_BUILD_ACTIVE || ORCH_OPERATOR_BUSY || ORCH_OPERATOR_STATUS.activeRequestId) {
      setError('Une mission est déjà active.');
      return;
    }
    const control = { deliveryId: d.id, requestId: p.request_id, requestSha256: p.request_sha256, projectId: d.project_id, cancelRequested: false };
    state.missionControl = control;
    ORCH_OPERATOR_RUN = control;
    ORCH_OPERATOR_BUSY = true;
    let authorised = false;
    state.missionRunning = true;
    state.missionCancelRequested = false;
    setError('');
    render();
    byId('deliveryWorkerStatus').textContent = 'Équipe mobilisée pour la mission affichée';
    try {
      await loadOrchProjects();
      checkOperatorCancellation(control);
      const lane = await call('operator_lane_enable', { requestId: control.requestId, requestSha256: control.requestSha256 });
      checkOperatorCancellation(control);
      ORCH_OPERATOR_REVOKED.delete(control.requestId);
      renderOperatorLane(lane);
      ORCH_OPERATOR_BUSY = false;
      authorised = true;
      const ran = await claimArmedOperator(lane, control);
      if (!ran) throw new Error(ORCH_OPERATOR_NOTICE || 'Prise en charge refusée · nouvelle autorisation requise');
      const hint = byId('orchHint');
      state.missionOutcomes.set(d.id, (hint && hint.textContent.trim()) || 'Mission terminée · consulter les contrôles');
    } catch (e) {
      let message = errorText(e);
      try {
        await revokeOperatorAuthorization(control);
      } catch (r) {
        message += ' · Retrait à confirmer : ' + errorText(r);
      }
      setError(message);
      state.missionOutcomes.set(d.id, control.cancelRequested || state.missionCancelRequested
        ? 'Mission annulée · aucune nouvelle étape autorisée'
        : 'Mission en échec · ' + message);
    } finally {
      if (!authorised) ORCH_OPERATOR_BUSY = false;
      if (ORCH_OPERATOR_RUN === control) ORCH_OPERATOR_RUN = null;
      state.missionControl = null;
      state.missionRunning = false;
      // A request is authorised at most once from this view.
      state.invalidatedRequests.add(control.requestId);
      state.prepared = null;
      await refresh();
      render();
    }
  }

  // ---------- start-up ----------

  function addNavigationButton() {
    const nav = document.querySelector('.vtabs');
    if (!nav || nav.querySelector('.vtab[data-v="delivery"]')) return;
    const button = document.createElement('button');
    button.className = 'vtab';
    button.dataset.v = 'delivery';
    const name = document.createElement('span');
    name.textContent = 'Livraisons';
    const sub = document.createElement('small');
    sub.textContent = 'Copie, essais et réception';
    button.append(name, sub);
    nav.insertBefore(button, nav.querySelector('.vtab[data-v="diagnostic"]'));
    button.addEventListener('click', () => switchView('delivery'));
  }

  function start() {
    addNavigationButton();
    const section = byId('view-delivery');
    if (!section) return;
    section.innerHTML = MARKUP;
    byId('deliveryRefresh').addEventListener('click', () => refresh());
    byId('deliveryForm').addEventListener('submit', create);
    byId('deliveryChooseSource').addEventListener('click', chooseSource);
    byId('deliveryBaseline').addEventListener('click', () => verify(true));
    byId('deliveryVerify').addEventListener('click', () => verify(false));
    byId('deliveryOrchestrate').addEventListener('click', prepareTeam);
    byId('deliveryExport').addEventListener('click', exportPatch);
    byId('deliveryStop').addEventListener('click', stop);
    byId('deliveryGo').addEventListener('click', authorise);
    byId('deliveryPreview').addEventListener('click', loadPreviews);
    byId('deliveryAccept').addEventListener('click', accept);
    byId('deliveryAgent1').addEventListener('change', teamChanged);
    byId('deliveryAgent2').addEventListener('change', teamChanged);
    render();
    // A poll still waiting for its answers is not doubled by the next tick.
    state.timer = setInterval(() => {
      if (ACTIVE_VIEW !== 'delivery' || state.polling) return;
      state.polling = true;
      refresh().finally(() => { state.polling = false; });
    }, 2500);
    window.addEventListener('pagehide', () => clearInterval(state.timer));
  }

  start();

  window.CorvaneDelivery = { refresh };
})();
