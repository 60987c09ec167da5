// Checks the Kubernetes objects a kustomization yields against the
// Kubernetes API's schema, as the npm package kubernetes-models gives it:
// its validators check types, formats and required fields, and accept keys
// they do not know, so every key is also checked against the fields its
// model declares (read from the package's TypeScript declarations). Then a
// few facts that hold between the objects: what selects the pods selects
// the Deployment's pods, the named ports exist, and the autoscaler scales
// an object of the kustomization.
//
// Usage: node check.mjs MODULES_DIR KUSTOMIZATION_DIR
//   (MODULES_DIR: where "npm ci" installed package-lock.json)
// Only the kustomization's "resources" (files in its own folder) are
// understood; any other transformation is refused rather than ignored.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const [modulesDir, kustomizationDir] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(modulesDir), "package.json"));
const YAML = require("yaml");
const modelsRoot = path.dirname(require.resolve("kubernetes-models/package.json"));
const machineryRoot = path.dirname(require.resolve("@kubernetes-models/apimachinery/package.json"));

const problems = [];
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
const kustomizationFile = path.join(kustomizationDir, "kustomization.yaml");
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
for (const file of fs.readdirSync(kustomizationDir)) {
  if (/\.ya?ml$/.test(file) && file !== "kustomization.yaml" && !listed.has(file)) {
    problem(path.join(kustomizationDir, file), "not among the kustomization's resources");
  }
}

const objects = [];
for (const resource of resources) {
  const file = path.join(kustomizationDir, resource);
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

// --- what the objects say of one another -----------------------------------
const byKind = (kind) => objects.filter((o) => o.object.kind === kind).map((o) => o.object);
const deployments = byKind("Deployment");
if (deployments.length !== 1) {
  problem(kustomizationDir, `${deployments.length} Deployments, expected one`);
} else {
  const deployment = deployments[0];
  const podLabels = deployment.spec?.template?.metadata?.labels ?? {};
  const containerPorts = (deployment.spec?.template?.spec?.containers ?? []).flatMap((c) => c.ports ?? []);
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
  }
}

if (problems.length) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
console.log(`kubernetes: ${objects.length} objects (${objects.map((o) => o.object.kind).join(", ")}) ` +
  `match the API's schema and one another`);
