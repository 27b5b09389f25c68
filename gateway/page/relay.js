// The relay page: joins the session's link at the gateway with a link to the Agent on this
// machine and passes every binary message between them unchanged. It pairs nothing itself; the
// gateway connector at the other end of the gateway does (docs/relay.md).
//
// Lifetimes follow the two ends: the Agent opens its channels anew for each new browser
// connection, and the gateway connector forgets the Agent's channels only when its own link ends
// (the gateway closes it when this page's link ends). So this page links to the Agent only once
// the gateway says the session's connector is there, and when a working Agent link ends it ends
// its gateway link too and starts both again.
//
// Two secrets guard the road. The page's address carries the session's page secret in its
// fragment (never sent to any server by the browser); the page shows it only to the gateway, in
// its first message. And the program at 127.0.0.1:<port> must prove it is the user's Agent before
// a single packet goes to it: it answers a fresh nonce with an HMAC under a key of this page's
// origin, which the page keeps from the first link (trust on first use). Neither secret is ever
// put into an address, the page's text or the console.
"use strict";

(function () {
  const DEFAULT_AGENT_PORT = 6588;
  // The Agent takes the next free port when its own is taken: so many after each candidate.
  const NEXT_PORTS = 3;
  const FIRST_DELAY_MS = 250;
  const MAX_DELAY_MS = 5000;
  // A page whose address the gateway refuses asks again this rarely (the session may be made
  // anew), never in a quick loop.
  const REFUSED_DELAY_MS = 30000;
  const CONNECT_TIMEOUT_MS = 10000;
  const PROOF_TIMEOUT_MS = 5000;
  const CLOSE_NOT_THIS_SESSION = 4403;
  const KEY_STORE = "solvanta-agent-key";

  const params = new URLSearchParams(window.location.search);
  const sessionId = params.get("sessionid") || "";
  const agentPortOverride = Number(params.get("agentport") || 0);
  const pageSecret = new URLSearchParams(window.location.hash.slice(1)).get("secret") || "";

  let gateway = null; // the link to the gateway, while it exists
  let agent = null; // the link to the Agent (an object, see connectAgent), while it exists
  let gatewayDelay = FIRST_DELAY_MS;
  let agentDelay = FIRST_DELAY_MS;
  let gatewayTimer = null;
  let agentTimer = null;
  let refused = false; // the gateway refused this page's address last time
  let candidates = [DEFAULT_AGENT_PORT];
  let candidateIndex = 0;
  let round = {}; // port -> what the current round of attempts found there
  let keyChangedAt = 0; // a port whose program proved under another key than the one kept
  let replaceKeyAt = 0; // the port the user confirmed: take its key
  const counts = {
    fromGatewayPackets: 0, fromGatewayBytes: 0,
    fromAgentPackets: 0, fromAgentBytes: 0, dropped: 0,
  };

  function show(id, text, linked) {
    const element = document.getElementById(id);
    element.textContent = text;
    if (linked !== undefined) element.className = linked ? "linked" : "down";
  }

  function showCounts() {
    for (const name of Object.keys(counts)) {
      const id = name.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase());
      show(id, String(counts[name]));
    }
  }

  // What the user should know and do, in plain words; none when all is well.
  function explain(text) {
    const element = document.getElementById("explanation");
    element.textContent = text || "";
    element.hidden = !text;
    document.title = "Solvanta Channels relay" + (text ? " - needs attention" : "");
  }

  function showNotes() {
    const list = document.getElementById("agent-notes");
    list.replaceChildren();
    for (const port of Object.keys(round)) {
      if (round[port] !== "not yours") continue;
      const item = document.createElement("li");
      item.textContent = "port " + port + ": not your Agent";
      list.appendChild(item);
    }
  }

  function showTrust() {
    const box = document.getElementById("trust");
    box.hidden = keyChangedAt === 0;
    if (keyChangedAt !== 0) {
      show("trust-text", "The program at port " + keyChangedAt + " answers like an Agent, but " +
           "not with the key this page keeps for your Agent. That happens when your Agent got a " +
           "new secret, and also when another program holds the port. Trust it only if you " +
           "know your Agent runs at port " + keyChangedAt + ".");
    }
  }

  // A WebSocket that does not open in time is given up, like one that failed.
  function open(url) {
    const socket = new WebSocket(url);
    socket.binaryType = "arraybuffer";
    const timer = setTimeout(() => {
      if (socket.readyState === WebSocket.CONNECTING) socket.close();
    }, CONNECT_TIMEOUT_MS);
    socket.addEventListener("open", () => clearTimeout(timer));
    socket.addEventListener("close", () => clearTimeout(timer));
    return socket;
  }

  // --- the gateway -----------------------------------------------------------------------------

  function connectGateway() {
    gatewayTimer = null;
    const scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
    const socket = open(scheme + window.location.host + "/browser?sessionid=" +
                        encodeURIComponent(sessionId));
    gateway = socket;
    show("gateway-state", "connecting", false);
    socket.onopen = () => {
      // The gateway takes nothing else first; the secret travels inside the link only.
      socket.send(JSON.stringify({ type: "hello", secret: pageSecret }));
      show("gateway-state", "linked, waiting for the session's gateway connector", false);
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") {
        control(event.data);
        return;
      }
      counts.fromGatewayPackets += 1;
      counts.fromGatewayBytes += event.data.byteLength;
      if (agent !== null && agent.proven) agent.socket.send(event.data);
      else counts.dropped += 1;
      showCounts();
    };
    socket.onclose = (event) => {
      if (gateway !== socket) return; // already let go
      gateway = null;
      if (event.code === CLOSE_NOT_THIS_SESSION) {
        refused = true;
        show("gateway-state", "refused", false);
        explain("This page's address is not valid for this session (ask for a new one).");
      } else {
        show("gateway-state", "down, retrying", false);
      }
      restart();
    };
  }

  // Messages of the gateway itself come as text; channel packets are always binary.
  function control(text) {
    let message = null;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (message === null || message.type !== "paired") return;
    if (refused) explain("");
    refused = false;
    show("gateway-state", "linked to the session", true);
    candidates = candidatePorts(agentPortOverride || Number(message.agentPort) || 0);
    candidateIndex = 0;
    round = {};
    if (agent === null && agentTimer === null) connectAgent();
  }

  // --- the Agent -------------------------------------------------------------------------------

  // The port asked for, else the default, each followed by the ports the Agent moves to when its
  // own is taken.
  function candidatePorts(preferred) {
    const ports = [];
    for (const base of [preferred, DEFAULT_AGENT_PORT]) {
      if (!(base > 0)) continue;
      for (let port = base; port <= base + NEXT_PORTS && port <= 65535; port += 1) {
        if (!ports.includes(port)) ports.push(port);
      }
    }
    return ports;
  }

  function storedKey() {
    try {
      const key = window.localStorage.getItem(KEY_STORE);
      return key !== null && /^[0-9a-f]{64}$/.test(key) ? key : null;
    } catch (error) {
      return null;
    }
  }

  function randomHex(bytes) {
    const values = new Uint8Array(bytes);
    window.crypto.getRandomValues(values);
    return Array.from(values, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function hexBytes(hex) {
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
    return bytes;
  }

  // Whether proofHex is HMAC-SHA256(key, message); WebCrypto compares in constant time.
  async function proofHolds(keyHex, message, proofHex) {
    if (!/^[0-9a-f]{64}$/.test(proofHex)) return false;
    const key = await window.crypto.subtle.importKey(
      "raw", hexBytes(keyHex), { name: "HMAC", hash: "SHA-256" }, false, ["verify"]);
    return window.crypto.subtle.verify("HMAC", key, hexBytes(proofHex),
                                       new TextEncoder().encode(message));
  }

  function connectAgent() {
    agentTimer = null;
    if (gateway === null) return;
    const port = candidates[candidateIndex];
    const askKey = storedKey() === null || port === replaceKeyAt;
    const nonce = randomHex(16);
    const link = {
      socket: open("ws://127.0.0.1:" + port + "/?nonce=" + nonce + (askKey ? "&key=1" : "")),
      port, nonce, askKey,
      opened: false, checking: false, proven: false,
      waiting: [], // packets that came while the proof was being checked
      proofTimer: null,
    };
    agent = link;
    const socket = link.socket;
    show("agent-address", "127.0.0.1:" + port);
    show("agent-state", "connecting", false);
    socket.onopen = () => {
      link.opened = true;
      show("agent-state", "checking that it is your Agent", false);
      link.proofTimer = setTimeout(() => {
        if (agent === link && !link.proven) notYourAgent(link);
      }, PROOF_TIMEOUT_MS);
    };
    socket.onmessage = (event) => {
      if (agent !== link) return;
      if (!link.proven) {
        if (!link.checking && typeof event.data === "string") {
          link.checking = true;
          checkProof(link, event.data);
        } else if (link.checking && typeof event.data !== "string") {
          link.waiting.push(event.data);
        } else {
          notYourAgent(link); // anything before the proof, or a second proof
        }
        return;
      }
      if (typeof event.data === "string") return; // the Agent sends packets as binary only
      passToGateway(event.data);
    };
    socket.onclose = () => {
      clearTimeout(link.proofTimer);
      if (agent !== link) return;
      agent = null;
      if (link.proven) {
        // The Agent has forgotten this connection's channels; so must the gateway connector.
        show("agent-state", "down, retrying", false);
        tellGateway(false);
        restart();
        return;
      }
      // Nothing of it reached the gateway connector: only the Agent is tried again.
      if (!(link.port in round)) round[link.port] = link.opened ? "closed" : "no answer";
      nextCandidate();
    };
  }

  // The gateway shows whether the session's page reached its Agent: only the page can know.
  function tellGateway(agentLinked) {
    if (gateway !== null && gateway.readyState === WebSocket.OPEN)
      gateway.send(JSON.stringify({ type: "agent", linked: agentLinked }));
  }

  function passToGateway(data) {
    counts.fromAgentPackets += 1;
    counts.fromAgentBytes += data.byteLength;
    if (gateway !== null && gateway.readyState === WebSocket.OPEN) gateway.send(data);
    else counts.dropped += 1;
    showCounts();
  }

  async function checkProof(link, text) {
    let message = null;
    try {
      message = JSON.parse(text);
    } catch (error) {
      message = null;
    }
    let holds = false;
    let key = storedKey();
    if (message !== null && message.type === "agent" && typeof message.proof === "string") {
      if (link.askKey) key = typeof message.key === "string" ? message.key : null;
      if (key !== null && /^[0-9a-f]{64}$/.test(key)) {
        try {
          holds = await proofHolds(key, "solvanta-agent\n" + link.nonce + "\n" + link.port,
                                   message.proof);
        } catch (error) {
          holds = false;
        }
      }
    }
    if (agent !== link) return; // let go meanwhile
    if (!holds) {
      // Under the key kept, the proof may fail for a new secret as well as for a stranger: only
      // the user can tell, so the page asks (showTrust) and meanwhile looks further.
      if (!link.askKey && message !== null && message.type === "agent") keyChangedAt = link.port;
      notYourAgent(link);
      return;
    }
    if (link.askKey) {
      try {
        window.localStorage.setItem(KEY_STORE, key);
      } catch (error) {
        // Not kept: the next link asks for the key again.
      }
    }
    link.proven = true;
    clearTimeout(link.proofTimer);
    replaceKeyAt = 0;
    keyChangedAt = 0;
    round = {};
    showTrust();
    showNotes();
    explain("");
    // The whole road is up: the next trouble starts the waits from the beginning.
    gatewayDelay = FIRST_DELAY_MS;
    agentDelay = FIRST_DELAY_MS;
    show("agent-state", "linked", true);
    tellGateway(true);
    for (const data of link.waiting) passToGateway(data);
    link.waiting = [];
  }

  function notYourAgent(link) {
    round[link.port] = "not yours";
    showNotes();
    showTrust();
    agent = null;
    clearTimeout(link.proofTimer);
    link.socket.close();
    nextCandidate();
  }

  // The next candidate port at once; after the last one, a wait and the first one again.
  function nextCandidate() {
    candidateIndex += 1;
    if (candidateIndex < candidates.length) {
      connectAgent();
      return;
    }
    candidateIndex = 0;
    show("agent-state", "not reachable, retrying", false);
    explainRound();
    agentTimer = setTimeout(() => {
      round = {};
      connectAgent();
    }, agentDelay);
    agentDelay = Math.min(agentDelay * 2, MAX_DELAY_MS);
  }

  // --- telling the user why the Agent cannot be reached ----------------------------------------

  function loopbackPage() {
    const host = window.location.hostname;
    return host === "localhost" || host === "[::1]" || /^127\./.test(host);
  }

  // The browser's permission for this page to reach this computer's own addresses: "granted",
  // "denied", "prompt", or "unknown" where the browser has no such permission. Chromium names it
  // "loopback-network" (and, older, "local-network-access").
  async function loopbackPermission() {
    if (!navigator.permissions || !navigator.permissions.query) return "unknown";
    for (const name of ["loopback-network", "local-network-access", "local-network"]) {
      try {
        const status = await navigator.permissions.query({ name });
        watchPermission(status);
        return status.state;
      } catch (error) {
        // not a permission this browser knows: the next name
      }
    }
    return "unknown";
  }

  let watched = null;
  function watchPermission(status) {
    if (watched !== null) return;
    watched = status;
    // Granted while the page waits: try at once instead of at the end of the wait.
    status.onchange = () => {
      if (status.state !== "granted" || agent !== null || agentTimer === null) return;
      clearTimeout(agentTimer);
      agentDelay = FIRST_DELAY_MS;
      round = {};
      connectAgent();
    };
  }

  async function explainRound() {
    const ports = Object.keys(round);
    const strangers = ports.filter((port) => round[port] === "not yours");
    const list = candidates.join(", ");
    if (strangers.length > 0) {
      explain("Programs that are not your Agent answer at port " + strangers.join(", ") + ". " +
              "Another user or program may hold your Agent's port; your Agent then uses the " +
              "next free one and names it in its window and log. If your Agent runs, look " +
              "there for its port." + (keyChangedAt !== 0 ? " If your Agent got a new secret, " +
              "confirm it below." : ""));
      return;
    }
    const permission = loopbackPage() ? "unknown" : await loopbackPermission();
    if (agent !== null) return; // linked meanwhile
    const origin = window.location.origin;
    if (permission === "denied") {
      explain("This browser does not let this page reach programs on your computer: the " +
              "permission to reach the local network (loopback network) was refused for " +
              origin + ". To allow it, click the icon left of the address, open Site " +
              "settings, set \"Local network access\" to Allow, and reload this page.");
    } else if (permission === "prompt") {
      explain("This browser has not yet allowed this page to reach programs on your computer. " +
              "When it asks whether " + origin + " may access devices on your local network, " +
              "answer Allow (or allow \"Local network access\" in the Site settings of the " +
              "icon left of the address). If you already did, your Agent is not running: " +
              "start Solvanta Channels Agent.");
    } else {
      explain("No Agent answers on this computer (tried port " + list + "). Start Solvanta " +
              "Channels Agent; the page links to it by itself once it runs.");
    }
  }

  // Ends both links and links again after the current wait, which grows until the road works.
  function restart() {
    const oldGateway = gateway;
    const oldAgent = agent;
    gateway = null;
    agent = null;
    if (oldGateway !== null) oldGateway.close();
    if (oldAgent !== null) oldAgent.socket.close();
    clearTimeout(agentTimer);
    agentTimer = null;
    if (gatewayTimer === null) {
      gatewayTimer = setTimeout(connectGateway, refused ? REFUSED_DELAY_MS : gatewayDelay);
      gatewayDelay = Math.min(gatewayDelay * 2, MAX_DELAY_MS);
    }
  }

  document.getElementById("trust-button").addEventListener("click", () => {
    if (keyChangedAt === 0) return;
    replaceKeyAt = keyChangedAt;
    keyChangedAt = 0;
    showTrust();
    // Straight to that port, with the key asked for.
    candidates = [replaceKeyAt].concat(candidates.filter((port) => port !== replaceKeyAt));
    candidateIndex = 0;
    round = {};
    if (gateway === null || (agent !== null && agent.proven)) return;
    // An attempt elsewhere is let go: the user asked for this port now, not after the round.
    if (agent !== null) {
      const attempt = agent;
      agent = null;
      clearTimeout(attempt.proofTimer);
      attempt.socket.close();
    }
    clearTimeout(agentTimer);
    agentTimer = null;
    connectAgent();
  });

  show("session", sessionId || "(none)");
  if (!/^[A-Za-z0-9._-]{1,64}$/.test(sessionId)) {
    show("gateway-state", "no valid sessionid in the page address", false);
    return;
  }
  if (pageSecret === "") {
    show("gateway-state", "not linked", false);
    explain("This page's address is incomplete: it lacks the part after \"#secret=\". Open the " +
            "whole address you were given, or ask for a new one.");
    return;
  }
  if (!window.isSecureContext || !window.crypto || !window.crypto.subtle) {
    show("gateway-state", "not linked", false);
    explain("This page cannot check that it talks to your own Agent, because it was not " +
            "opened over https. Open it with an https address (or on this computer itself).");
    return;
  }
  connectGateway();
})();
