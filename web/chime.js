// The pill's sounds, synthesised with Web Audio: no sound file ships. Nothing is made until a
// sound is wanted, and the audio engine is let go of once the last one has died away: a
// running engine keeps the web process's audio thread working all the time, silence or not.
'use strict';

(function () {
  // A pop lasts 150 ms and its last echo comes 167 ms after it; the limiter lets go in 120 ms.
  const IDLE_MS = 1000;
  // An engine that plays moves its clock on at every 128 frames (under 3 ms); one whose sound
  // server went away stands still once it has played the frames already handed to it, which on a
  // busy machine can take a while. It counts as playing only if its clock moved on at each check.
  const LOST_CHECK_MS = 500;
  const LOST_CHECKS = 4;
  const ECHOES = [
    [0.043, 0.2],
    [0.071, 0.14],
    [0.113, 0.09],
    [0.167, 0.05],
  ];

  let context = null;
  let contextFailed = false;
  let master = null;
  let idleTimer = null;
  let holding = false;
  // After the microphone was lost nothing sounds until the next opening.
  let quietUntilOpen = false;
  // Engines that stopped playing when the sound server went away. Anything asked of one (a sound,
  // a close, its collection) waits for that server for ever and takes the whole page with it, so
  // they are kept, untouched, for the rest of the page's life.
  const stranded = [];

  function gainFactor() {
    const v = Number(chime.volume);
    const volume = Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : 70;
    return volume / 70;
  }

  function audioContext() {
    if (context || contextFailed) return context;
    const Make = window.AudioContext || window.webkitAudioContext;
    try {
      context = new Make({ latencyHint: 'interactive' });
    } catch (e) {
      contextFailed = true;
      context = null;
    }
    return context;
  }

  // Master gain -> limiter -> output, plus four echo taps through one low-pass into the limiter.
  // Nothing feeds back, so an echo only ever dies away.
  function output(ctx) {
    if (master) return master;
    master = ctx.createGain();
    const limiter = ctx.createDynamicsCompressor();
    limiter.threshold.value = -8;
    limiter.knee.value = 6;
    limiter.ratio.value = 20;
    limiter.attack.value = 0.002;
    limiter.release.value = 0.12;
    master.connect(limiter);
    limiter.connect(ctx.destination);
    const lowpass = ctx.createBiquadFilter();
    lowpass.type = 'lowpass';
    lowpass.frequency.value = 2200;
    lowpass.Q.value = 0.0001;
    lowpass.connect(limiter);
    for (const [delayTime, level] of ECHOES) {
      const delay = ctx.createDelay(1);
      delay.delayTime.value = delayTime;
      const gain = ctx.createGain();
      gain.gain.value = level;
      master.connect(delay);
      delay.connect(gain);
      gain.connect(lowpass);
    }
    return master;
  }

  // Makes or resumes the engine and restarts the idle timer; none when there is no engine. From an
  // opening to the sound that ends the hold the engine stays awake. A new engine is suspended until
  // its first sound starts it, which it does without holding up the page; asked to resume before
  // it ever ran, it held the page (and the listening bar's last frames) until the audio server had
  // started it, 70 ms and more. Only an engine that ran (its clock moved) is resumed.
  function engine() {
    const ctx = audioContext();
    if (!ctx) return null;
    if (ctx.state === 'suspended' && ctx.currentTime > 0) ctx.resume().catch(() => {});
    rest(ctx);
    return ctx;
  }

  // Lets the engine go once nothing has sounded for a while, unless a hold is under way.
  function rest(ctx) {
    clearTimeout(idleTimer);
    idleTimer = null;
    if (holding) return;
    idleTimer = setTimeout(() => {
      // Closed, not suspended: with the sound server gone (killed in the middle of a hold), a
      // suspended engine stalled the whole page; a closed one is dropped and the next sound makes a
      // fresh engine.
      if (context === ctx) {
        context = null;
        master = null;
      }
      ctx.close().catch(() => {});
    }, IDLE_MS);
  }

  function pop(from, to, peak) {
    const ctx = engine();
    if (!ctx) return;
    const out = output(ctx);
    const t = ctx.currentTime;
    const osc = ctx.createOscillator();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(from, t);
    osc.frequency.exponentialRampToValueAtTime(to, t + 0.09);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(Math.max(0.0002, peak * gainFactor()), t + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.12);
    osc.connect(gain);
    gain.connect(out);
    osc.start(t);
    osc.stop(t + 0.15);
  }

  const chime = {
    enabled: false,
    volume: 70,
    warm() {
      if (chime.enabled && !quietUntilOpen) engine();
    },
    open() {
      quietUntilOpen = false;
      if (!chime.enabled) return;
      holding = true;
      const ctx = engine();
      if (!ctx) return;
      // An opening cancels a hush still in progress.
      const gain = output(ctx).gain;
      gain.cancelScheduledValues(ctx.currentTime);
      gain.setValueAtTime(1, ctx.currentTime);
      pop(320, 760, 0.1);
    },
    close() {
      holding = false;
      if (chime.enabled && !quietUntilOpen) pop(640, 300, 0.085);
    },
    tap() {
      holding = false;
      if (chime.enabled && !quietUntilOpen) pop(300, 190, 0.09);
    },
    // The microphone ended in the middle of a hold, perhaps because the sound server went away.
    // The engine is put out of use at once, untouched; it is closed once it has shown for a while
    // that it still plays (the server is there: only the microphone went), and stranded as soon as
    // its clock stands still.
    lost() {
      holding = false;
      quietUntilOpen = true;
      clearTimeout(idleTimer);
      idleTimer = null;
      const ctx = context;
      context = null;
      master = null;
      if (!ctx) return;
      let playedTo = ctx.currentTime;
      let checks = 0;
      const check = () => {
        if (ctx.currentTime <= playedTo) {
          stranded.push(ctx);
          return;
        }
        playedTo = ctx.currentTime;
        if (++checks < LOST_CHECKS) setTimeout(check, LOST_CHECK_MS);
        else ctx.close().catch(() => {});
      };
      setTimeout(check, LOST_CHECK_MS);
    },
    hush() {
      holding = false;
      if (!context || !master) return;
      const t = context.currentTime;
      const gain = master.gain;
      gain.cancelScheduledValues(t);
      gain.setValueAtTime(gain.value, t);
      gain.linearRampToValueAtTime(0, t + 0.04);
      gain.setValueAtTime(1, t + 0.32);
      rest(context);
    },
  };

  window.VexoChime = chime;
})();
