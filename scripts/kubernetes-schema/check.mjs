// Checks the Kubernetes objects a kustomization yields against the
// Kubernetes API's schema, as the npm package kubernetes-models gives it:
// its validators check types, formats and required fields, and accept keys
// they do not know, so every key is also checked against the fields its
// model declares (read from the package's TypeScript declarations). Then
// the facts that hold between fields and objects, which the schema cannot
// see but a cluster needs: what selects the pods selects the Deployment's
// pods, the ports named exist (a probe's among its container's), the
// autoscaler scales an object of the kustomization, no resource request is
// above its limit, the PodDisruptionBudget lets a replica go at the
// autoscaler's minimum, and a preStop sleep ends within the grace period.
//
// Usage: node check.mjs MODULES_DIR KUSTOMIZATION_DIR [BROKEN_DIR]
//   (MODULES_DIR: where "npm ci" installed package-lock.json)
// Only the kustomization's "resources" (files in its own folder) are
// understood; any other transformation is refused rather than ignored.
// Each file of BROKEN_DIR is a broken copy of the kustomization's objects,
// written as the fields it changes:
//   expect: text every problem the check reports must contain
//   set:
//     FILE:
//       dotted.path.0.field: value      (null removes the field)
// The check must find the fault each one makes, and nothing else.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const [modulesDir, kustomizationDir, brokenDir] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modulesDir), "package.json"));
const YAML = require("yaml");
const modelsRoot = path.dirname(require.resolve("kubernetes-models/package.json"));
const machineryRoot = path.dirname(require.resolve("@kubernetes-models/apimachinery/package.json"));

// The problems found by the check under way.
let problems = [];
const problem = (where, text) => problems.push(`${where}: ${text}`);

// --- the fields each model declares ----------------------------------------
// Every interface in the declarations, by the unique name it is exported
// under (IIoK8sApiAppsV1DeploymentSpec and the like), with the type text of
// each of its properties.
const interfaces = new Map();
// The top-level object types, by "apiVersion kind".
const objectTypes = new Map();

function declarationFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return entry.name === "node_modules" ? [] : declarationFiles(full);
    return entry.name.endsWith(".d.ts") ? [full] : [];
  });
}

// The text between the brace at `open` and its match.
function braced(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error("unbalanced braces");
}

// "name"?: type; ... at the body's own level -> Map(name -> type text).
function properties(body) {
  const props = new Map();
  const text = body;
  const head = /"([^"]+)"\??:\s*/g;
  let match;
  while ((match = head.exec(text))) {
    let depth = 0;
    let i = head.lastIndex;
    for (; i < text.length; i++) {
      const c = text[i];
      if (c === "{" || c === "<" || c === "(") depth++;
      else if (c === "}" || c === ">" || c === ")") depth--;
      else if (c === ";" && depth === 0) break;
    }
    props.set(match[1], text.slice(head.lastIndex, i).trim());
    head.lastIndex = i + 1;
  }
  return props;
}

for (const file of [...declarationFiles(modelsRoot), ...declarationFiles(machineryRoot)]) {
  // Without comments, whose text may hold braces.
  const text = fs.readFileSync(file, "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
  const aliases = new Map();
  for (const m of text.matchAll(/export \{([^}]*)\}/g)) {
    for (const part of m[1].split(",")) {
      const [local, exported] = part.trim().split(/\s+as\s+/);
      if (exported) aliases.set(local, exported);
    }
  }
  for (const m of text.matchAll(/export interface (\w+)(?:\s+extends\s+[\w<>, ]+)?\s*\{/g)) {
    const props = properties(braced(text, m.index + m[0].length - 1));
    const name = aliases.get(m[1]) ?? m[1];
    interfaces.set(name, props);
    const apiVersion = /^"(.+)"$/.exec(props.get("apiVersion") ?? "");
    const kind = /^"(.+)"$/.exec(props.get("kind") ?? "");
    if (apiVersion && kind && file.startsWith(modelsRoot)) {
      const module = path.relative(modelsRoot, file).replace(/\.d\.ts$/, "");
      objectTypes.set(`${apiVersion[1]} ${kind[1]}`, { name, module });
    }
  }
}
if (!objectTypes.has("apps/v1 Deployment")) {
  console.error(`no models found in ${modelsRoot}`);
  process.exit(1);
}

// Every key of `value` is a field of the type `type` declares, all the way
// down; the validator has checked the values themselves.
function checkKeys(value, type, where) {
  type = type.trim();
  const array = /^Array<([\s\S]*)>$/.exec(type);
  if (array) {
    if (Array.isArray(value)) value.forEach((v, i) => checkKeys(v, array[1], `${where}[${i}]`));
    return;
  }
  const map = /^\{\s*\[key: string\]:\s*([\s\S]*?);?\s*\}$/.exec(type);
  if (map) {
    if (value && typeof value === "object") {
      for (const [k, v] of Object.entries(value)) checkKeys(v, map[1], `${where}.${k}`);
    }
    return;
  }
  const props = interfaces.get(type);
  if (!props || !value || typeof value !== "object" || Array.isArray(value)) return;
  for (const [k, v] of Object.entries(value)) {
    if (!props.has(k)) problem(where, `"${k}" is not a field of ${type.replace(/^I/, "")}`);
    else checkKeys(v, props.get(k), `${where}.${k}`);
  }
}

// --- the objects the kustomization yields ----------------------------------
function load(dir) {
  const kustomizationFile = path.join(dir, "kustomization.yaml");
  const kustomization = YAML.parse(fs.readFileSync(kustomizationFile, "utf8"));
  for (const key of Object.keys(kustomization)) {
    if (!["apiVersion", "kind", "resources"].includes(key)) {
      problem(kustomizationFile, `"${key}" is not understood by this check (only resources)`);
    }
  }
  if (kustomization.apiVersion !== "kustomize.config.k8s.io/v1beta1" || kustomization.kind !== "Kustomization") {
    problem(kustomizationFile, "not a kustomize.config.k8s.io/v1beta1 Kustomization");
  }
  const resources = kustomization.resources ?? [];
  const listed = new Set(resources);
  for (const file of fs.readdirSync(dir)) {
    if (/\.ya?ml$/.test(file) && file !== "kustomization.yaml" && !listed.has(file)) {
      problem(path.join(dir, file), "not among the kustomization's resources");
    }
  }

  const objects = [];
  for (const resource of resources) {
    const file = path.join(dir, resource);
    if (resource.includes("/") || !fs.existsSync(file)) {
      problem(kustomizationFile, `resource ${resource} is not a file of this folder`);
      continue;
    }
    for (const doc of YAML.parseAllDocuments(fs.readFileSync(file, "utf8"))) {
      if (doc.errors.length) {
        problem(file, doc.errors.map((e) => e.message).join("; "));
        continue;
      }
      const object = doc.toJS();
      if (object !== null) objects.push({ file: resource, object });
    }
  }
  return objects;
}

// A quantity ("128Mi", "100m", "1.5G", "2") as a number of units.
const quantitySuffixes = {
  n: 1e-9, u: 1e-6, m: 1e-3, "": 1, k: 1e3, M: 1e6, G: 1e9, T: 1e12, P: 1e15, E: 1e18,
  Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, Pi: 2 ** 50, Ei: 2 ** 60,
};
function quantity(value) {
  const m = /^([+-]?[0-9.]+(?:[eE][+-]?[0-9]+)?)([a-zA-Z]*)$/.exec(String(value));
  if (!m || !(m[2] in quantitySuffixes)) return NaN;
  return Number(m[1]) * quantitySuffixes[m[2]];
}

// How many of `replicas` pods a PodDisruptionBudget lets go at once, as
// the disruption controller counts (percentages rounded up).
function evictionsAllowed(spec, replicas) {
  const scaled = (v) => (typeof v === "string" && v.endsWith("%") ? Math.ceil((parseFloat(v) * replicas) / 100) : Number(v));
  if (spec?.minAvailable !== undefined) return replicas - scaled(spec.minAvailable);
  if (spec?.maxUnavailable !== undefined) return scaled(spec.maxUnavailable);
  return NaN;
}

function check(objects, dir) {
  const seen = new Set();
  for (const { file, object } of objects) {
    const where = `${file}: ${object.kind} ${object.metadata?.name}`;
    const key = `${object.apiVersion} ${object.kind}`;
    const type = objectTypes.get(key);
    if (!type) {
      problem(where, `no such type in the Kubernetes API: ${key}`);
      continue;
    }
    const identity = `${object.kind}/${object.metadata?.name}`;
    if (seen.has(identity)) problem(where, "given twice");
    seen.add(identity);
    const Model = require(`kubernetes-models/${type.module}`)[object.kind];
    try {
      new Model(object).validate();
    } catch (error) {
      const details = error.errors ?? error.details ?? [];
      const text = details.length
        ? details.map((e) => `${e.instancePath || "/"} ${e.message}`).join("; ")
        : error.message;
      problem(where, `schema: ${text}`);
    }
    checkKeys(object, type.name, where);
  }

  // --- what the objects say of one another ---------------------------------
  const byKind = (kind) => objects.filter((o) => o.object.kind === kind).map((o) => o.object);
  const deployments = byKind("Deployment");
  if (deployments.length !== 1) {
    problem(dir, `${deployments.length} Deployments, expected one`);
    return;
  }
  const deployment = deployments[0];
  const podSpec = deployment.spec?.template?.spec ?? {};
  const containers = [...(podSpec.initContainers ?? []), ...(podSpec.containers ?? [])];
  const podLabels = deployment.spec?.template?.metadata?.labels ?? {};
  const containerPorts = (podSpec.containers ?? []).flatMap((c) => c.ports ?? []);
  const portNamed = (port) =>
    containerPorts.some((p) => (typeof port === "number" ? p.containerPort === port : p.name === port));
  const selects = (labels) =>
    labels && Object.keys(labels).length > 0 && Object.entries(labels).every(([k, v]) => podLabels[k] === v);
  const selectorsOf = (o) => {
    switch (o.kind) {
      case "Service":
        return [o.spec?.selector];
      case "NetworkPolicy":
        return [o.spec?.podSelector?.matchLabels];
      case "Deployment":
      case "PodDisruptionBudget":
        return [o.spec?.selector?.matchLabels];
      default:
        return [];
    }
  };
  // The fewest replicas the Deployment runs: the autoscaler's minimum
  // (1 unless it says), else its own count.
  const autoscalers = byKind("HorizontalPodAutoscaler").filter(
    (h) => h.spec?.scaleTargetRef?.kind === "Deployment" && h.spec?.scaleTargetRef?.name === deployment.metadata?.name);
  const fewest = autoscalers.length
    ? Math.min(...autoscalers.map((h) => h.spec?.minReplicas ?? 1))
    : (deployment.spec?.replicas ?? 1);

  for (const { file, object } of objects) {
    const where = `${file}: ${object.kind} ${object.metadata?.name}`;
    for (const labels of selectorsOf(object)) {
      if (!selects(labels)) problem(where, `selector ${JSON.stringify(labels)} does not select the Deployment's pods`);
    }
    for (const c of object.spec?.template?.spec?.topologySpreadConstraints ?? []) {
      if (!selects(c.labelSelector?.matchLabels)) problem(where, `spread over ${c.topologyKey} does not count the Deployment's pods`);
    }
    if (object.kind === "Service") {
      for (const p of object.spec?.ports ?? []) {
        if (!portNamed(p.targetPort ?? p.port)) problem(where, `target port ${p.targetPort} is no port of the containers`);
      }
    }
    if (object.kind === "NetworkPolicy") {
      for (const rule of object.spec?.ingress ?? []) {
        for (const p of rule.ports ?? []) {
          if (!portNamed(p.port)) problem(where, `port ${p.port} is no port of the containers`);
        }
      }
    }
    if (object.kind === "HorizontalPodAutoscaler") {
      const target = object.spec?.scaleTargetRef ?? {};
      if (!objects.some((o) => o.object.kind === target.kind && o.object.metadata?.name === target.name &&
                                o.object.apiVersion === target.apiVersion)) {
        problem(where, `scales ${target.apiVersion} ${target.kind} ${target.name}, not an object here`);
      }
      if (target.kind === "Deployment" && deployment.spec?.replicas !== undefined) {
        problem(where, "the Deployment sets replicas too, which every apply would reset");
      }
    }
    // A budget that lets no replica go at the fewest the Deployment runs
    // blocks every eviction: a node drain then waits for ever.
    if (object.kind === "PodDisruptionBudget" && selects(object.spec?.selector?.matchLabels)) {
      const allowed = evictionsAllowed(object.spec, fewest);
      if (!(allowed >= 1)) {
        const rule = object.spec?.minAvailable !== undefined
          ? `minAvailable ${object.spec.minAvailable}` : `maxUnavailable ${object.spec?.maxUnavailable}`;
        problem(where, `${rule} lets no replica be evicted at the ${fewest} replicas the Deployment may run`);
      }
    }
  }

  // Within the Deployment's pods.
  const where = `${objects.find((o) => o.object === deployment).file}: Deployment ${deployment.metadata?.name}`;
  const grace = podSpec.terminationGracePeriodSeconds ?? 30;
  for (const c of containers) {
    const at = `${where}: container ${c.name}`;
    // The API server refuses a request above its limit.
    for (const [resource, request] of Object.entries(c.resources?.requests ?? {})) {
      const limit = c.resources?.limits?.[resource];
      if (limit !== undefined && quantity(request) > quantity(limit)) {
        problem(at, `${resource} request ${request} is above its limit ${limit}`);
      }
    }
    // A probe or hook on a port name the container does not have never
    // reaches the process.
    const handlers = [
      ["readinessProbe", c.readinessProbe], ["livenessProbe", c.livenessProbe], ["startupProbe", c.startupProbe],
      ["postStart hook", c.lifecycle?.postStart], ["preStop hook", c.lifecycle?.preStop],
    ];
    for (const [what, handler] of handlers) {
      const port = handler?.httpGet?.port ?? handler?.tcpSocket?.port;
      if (typeof port === "string" && !(c.ports ?? []).some((p) => p.name === port)) {
        problem(at, `${what} on port "${port}", which the container does not name`);
      }
    }
    // The grace period counts from the start of the hook: a sleep that
    // fills it leaves the process no time for SIGTERM before SIGKILL.
    const sleep = c.lifecycle?.preStop?.sleep?.seconds;
    if (sleep !== undefined && sleep >= grace) {
      problem(at, `preStop sleeps ${sleep} s, not less than the grace period of ${grace} s`);
    }
  }
}

// --- a fixture: the kustomization's objects with some fields changed ---------
function broken(objects, fixtureFile) {
  const fixture = YAML.parse(fs.readFileSync(fixtureFile, "utf8"));
  const copy = structuredClone(objects);
  for (const [file, fields] of Object.entries(fixture.set ?? {})) {
    const target = copy.find((o) => o.file === file);
    if (!target) throw new Error(`${fixtureFile}: no object from ${file}`);
    for (const [dotted, value] of Object.entries(fields)) {
      const keys = dotted.split(".");
      let at = target.object;
      for (const k of keys.slice(0, -1)) {
        if (at?.[k] === undefined) throw new Error(`${fixtureFile}: ${file} has no ${dotted}`);
        at = at[k];
      }
      if (value === null) delete at[keys.at(-1)];
      else at[keys.at(-1)] = value;
    }
  }
  return { expect: fixture.expect, objects: copy };
}

const objects = load(kustomizationDir);
check(objects, kustomizationDir);
if (problems.length) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
console.log(`kubernetes: ${objects.length} objects (${objects.map((o) => o.object.kind).join(", ")}) ` +
  `match the API's schema and one another`);

let fixturesFailed = false;
for (const name of brokenDir ? fs.readdirSync(brokenDir).filter((f) => f.endsWith(".yaml")).sort() : []) {
  const file = path.join(brokenDir, name);
  const fixture = broken(objects, file);
  problems = [];
  check(fixture.objects, file);
  const others = problems.filter((p) => !p.includes(fixture.expect));
  if (problems.length === 0 || others.length) {
    console.error(`kubernetes: ${file}: expected only "${fixture.expect}", got: ${problems.join("; ") || "nothing"}`);
    fixturesFailed = true;
  } else {
    console.log(`kubernetes: ${file}: caught: ${problems.join("; ")}`);
  }
}
if (fixturesFailed) process.exit(1);
