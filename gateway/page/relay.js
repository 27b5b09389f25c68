// The relay page: joins the session's link at the gateway with a link to the Agent on this
// machine and passes every binary message between them unchanged. It pairs nothing itself; the
// gateway connector at the other end of the gateway does (docs/relay.md).
//
// Lifetimes follow the two ends: the Agent opens its channels anew for each new browser
// connection, and the gateway connector forgets the Agent's channels only when its own link ends
// (the gateway closes it when this page's link ends). So this page links to the Agent only once
// the gateway says the session's connector is there, and when a working Agent link ends it ends
// its gateway link too and starts both again.
"use strict";

(function () {
  const DEFAULT_AGENT_PORT = 6588;
  const FIRST_DELAY_MS = 250;
  const MAX_DELAY_MS = 5000;
  const CONNECT_TIMEOUT_MS = 10000;

  const params = new URLSearchParams(window.location.search);
  const sessionId = params.get("sessionid") || "";
  const agentPortOverride = Number(params.get("agentport") || 0);

  let gateway = null; // the link to the gateway, while it exists
  let agent = null; // the link to the Agent, while it exists
  let gatewayDelay = FIRST_DELAY_MS;
  let agentDelay = FIRST_DELAY_MS;
  let gatewayTimer = null;
  let agentTimer = null;
  let agentPort = DEFAULT_AGENT_PORT;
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

  function connectGateway() {
    gatewayTimer = null;
    const scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
    const socket = open(scheme + window.location.host + "/browser?sessionid=" +
                        encodeURIComponent(sessionId));
    gateway = socket;
    show("gateway-state", "connecting", false);
    socket.onopen = () =>
      show("gateway-state", "linked, waiting for the session's gateway connector", false);
    socket.onmessage = (event) => {
      if (typeof event.data === "string") {
        control(event.data);
        return;
      }
      counts.fromGatewayPackets += 1;
      counts.fromGatewayBytes += event.data.byteLength;
      if (agent !== null && agent.readyState === WebSocket.OPEN) agent.send(event.data);
      else counts.dropped += 1;
      showCounts();
    };
    socket.onclose = () => {
      if (gateway !== socket) return; // already let go
      gateway = null;
      show("gateway-state", "down, retrying", false);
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
    show("gateway-state", "linked to the session", true);
    agentPort = agentPortOverride || Number(message.agentPort) || DEFAULT_AGENT_PORT;
    if (agent === null && agentTimer === null) connectAgent();
  }

  function connectAgent() {
    agentTimer = null;
    if (gateway === null) return;
    const socket = open("ws://127.0.0.1:" + agentPort + "/");
    agent = socket;
    let opened = false;
    show("agent-address", "127.0.0.1:" + agentPort);
    show("agent-state", "connecting", false);
    socket.onopen = () => {
      opened = true;
      // The whole road is up: the next trouble starts the waits from the beginning.
      gatewayDelay = FIRST_DELAY_MS;
      agentDelay = FIRST_DELAY_MS;
      show("agent-state", "linked", true);
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") return; // the Agent sends packets as binary only
      counts.fromAgentPackets += 1;
      counts.fromAgentBytes += event.data.byteLength;
      if (gateway !== null && gateway.readyState === WebSocket.OPEN) gateway.send(event.data);
      else counts.dropped += 1;
      showCounts();
    };
    socket.onclose = () => {
      if (agent !== socket) return;
      agent = null;
      if (opened) {
        // The Agent has forgotten this connection's channels; so must the gateway connector.
        show("agent-state", "down, retrying", false);
        restart();
      } else {
        // Never reached: the gateway connector has seen nothing of it; only the Agent is tried
        // again.
        show("agent-state", "not reachable, retrying", false);
        agentTimer = setTimeout(connectAgent, agentDelay);
        agentDelay = Math.min(agentDelay * 2, MAX_DELAY_MS);
      }
    };
  }

  // Ends both links and links again after the current wait, which grows until the road works.
  function restart() {
    const oldGateway = gateway;
    const oldAgent = agent;
    gateway = null;
    agent = null;
    if (oldGateway !== null) oldGateway.close();
    if (oldAgent !== null) oldAgent.close();
    clearTimeout(agentTimer);
    agentTimer = null;
    if (gatewayTimer === null) {
      gatewayTimer = setTimeout(connectGateway, gatewayDelay);
      gatewayDelay = Math.min(gatewayDelay * 2, MAX_DELAY_MS);
    }
  }

  show("session", sessionId || "(none)");
  if (!/^[A-Za-z0-9._-]{1,64}$/.test(sessionId)) {
    show("gateway-state", "no valid sessionid in the page address", false);
    return;
  }
  connectGateway();
})();
