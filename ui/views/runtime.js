// Runtime and usage panels

function setText(id, text) { const el = $(id); if (el) el.textContent = text; }

async function refreshRuntime() {
  if (!invoke) return;
  try {
    const r = await invoke('runtime_status', {});
    RUNTIME = r || {};
    setText('runtimeHost', RUNTIME.host ? boundedUiError(RUNTIME.host) : 'Inconnu');
    setText('runtimeTransport', RUNTIME.transport ? boundedUiError(RUNTIME.transport) : 'Inconnu');
    const git = RUNTIME.gitReady ? 'Git prêt' : 'Git absent';
    const tmux = RUNTIME.tmuxInstalled ? `tmux · ${RUNTIME.tmuxSessions || 0} session(s)` : 'tmux absent';
    setText('runtimeTools', `${git} · ${tmux}`);
    if (RUNTIME.policyReady) {
      const mode = RUNTIME.policyMode === 'adapter_confirmed' ? 'adaptateur confirmé' : 'recommandation';
      setText('runtimePolicy', `${mode} · ${RUNTIME.policyProfiles || 0} profil(s) · ${String(RUNTIME.policyDigest || '').slice(0, 8)}`);
    } else {
      setText('runtimePolicy', 'invalide');
    }
    const note = $('runtimeNote');
    note.textContent = RUNTIME.note ? boundedUiError(RUNTIME.note) : 'État du runtime inconnu';
    note.classList.toggle('error', !RUNTIME.healthy);
    const badge = $('runtimeBadge');
    badge.textContent = RUNTIME.healthy ? 'PRÊT' : 'À CORRIGER';
    badge.classList.toggle('ready', !!RUNTIME.healthy);
  } catch (e) {
    const badge = $('runtimeBadge');
    badge.textContent = 'INDISPONIBLE';
    badge.classList.remove('ready');
    const note = $('runtimeNote');
    note.textContent = 'Diagnostic runtime : ' + boundedUiError(e);
    note.classList.add('error');
  }
}

function pct(fraction) { return Math.round(Number(fraction || 0) * 100); }

async function loadUsageSnapshot() {
  if (!invoke) return;
  let u;
  try {
    u = (await invoke('usage_snapshot', {})) || {};
  } catch (e) {
    setText('usageReco', 'Ledger usage indisponible.');
    return;
  }
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const health = $('usageHealth');
  health.classList.remove('ready', 'warn', 'bad');
  if (u.healthScore === undefined || u.healthScore === null) {
    health.textContent = '—';
  } else {
    health.textContent = `${u.healthScore}/100 · ${u.healthOk ? 'OK' : 'à corriger'}`;
    if (u.healthOk) health.classList.add('ready');
    else health.classList.add(n(u.healthScore) >= 50 ? 'warn' : 'bad');
  }
  health.title = u.healthDetail || '';
  setText('usageCount', `${n(u.count)} · ${n(u.succeeded)}✓ / ${n(u.failed)}✗`);
  const cloud = $('usageCloud');
  cloud.textContent = n(u.cloudRuns) > 0
    ? `${n(u.cloudRuns)} runs · ${n(u.cloudGateSuccess)}✓ · ~${n(u.cloudMeanElapsedSecs)}s · ${n(u.arrangements)} arr`
    : `0 cloud · ${n(u.localOnlyRuns)} local`;
  cloud.title = 'Durée et gate des missions forfait (tokens cloud = unknown tant que le client n\'expose pas)';
  const ml = $('usageMl');
  ml.textContent = u.readyForMl ? 'oui' : 'pas encore';
  ml.classList.toggle('ready', !!u.readyForMl);
  ml.title = u.readyForMlReason || '';
  setText('usageTokens', n(u.measuredTokenObservations) > 0
    ? `${n(u.measuredPromptTokensTotal)}+${n(u.measuredGeneratedTokensTotal)} (${n(u.measuredTokenObservations)} obs)`
    : 'aucun mesuré');
  const reco = Array.isArray(u.recommend) ? u.recommend : [];
  setText('usageReco', reco.length
    ? 'Reco Wilson : ' + reco.map((r) => `${r.agent} ${pct(r.rate)}% [${pct(r.wilsonLo)}–${pct(r.wilsonHi)}] (${n(r.wins)}/${n(r.trials)} ${r.kind})`).join(' · ')
    : 'Reco déterministe dès qu\'il y a de l\'historique.');
  if (n(u.measuredGeneratedTokensTotal) > 0) setText('hudLocal', `${n(u.measuredGeneratedTokensTotal)} tk mes.`);
}
