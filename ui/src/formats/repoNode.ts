// Repository nodes of the notes tree (".universe-repo.json"): a folder that
// stands for a git repository, which each device clones into it on first open.
// The URL and the folder name reach `git clone` and the file system, so both
// are checked before anything uses them.
import { FileFormatError, jsonText, readObject } from "./fileFormat";

export const REPO_FILE = ".universe-repo.json";

export interface RepoNode {
  type: "paperloom/repo";
  url: string;
  dir: string;
  shallow?: true;
}

// The node's ".gitignore": the clone inside it is this device's alone.
export const REPO_GITIGNORE_LINES = [
  "# Orvanta: subfolders here are this device's clone of the repository in",
  "# .universe-repo.json. Each device clones its own on first open, so they",
  "# are never committed to the universe.",
  "/*/",
] as const;

export const repoGitignore = (): string => `${REPO_GITIGNORE_LINES.join("\n")}\n`;

// scheme://[user@]host[:port]/path, or user@host:path.
const URL_FORM = /^(?:https?|ssh|git):\/\/(?:[^@/\s]+@)?[A-Za-z0-9.-]+(?::\d+)?\/[^\s]*[^\s/][^\s]*$/;
const SCP_FORM = /^[^@/\s:]+@[A-Za-z0-9.-]+:[^\s]+$/;

// Why a URL is refused, or null when it is accepted. A leading "-" would read
// as an option of git, and a blank would split the argument.
export function repoUrlProblem(url: string): string | null {
  if (!url) return "The repository URL is empty.";
  if (/\s/.test(url)) return "The repository URL must not contain blanks.";
  if (url.startsWith("-")) return "The repository URL must not start with \"-\".";
  if (URL_FORM.test(url) || SCP_FORM.test(url)) return null;
  return "The repository URL must be an http, https, ssh or git URL with a host and a path, or user@host:path.";
}

// Characters no folder name may hold, here or on another device's system.
const FORBIDDEN = /[/\\:*?"<>|\u0000-\u001f\u007f]/g;

export function repoDirProblem(dir: string): string | null {
  if (!dir) return "The folder name is empty.";
  if (dir.length > 200) return "The folder name is longer than 200 characters.";
  if (dir !== dir.trim()) return "The folder name must not begin or end with a blank.";
  if (dir.startsWith(".")) return "The folder name must not start with \".\".";
  if (new RegExp(FORBIDDEN.source).test(dir)) return "The folder name must not contain / \\ : * ? \" < > | or control characters.";
  return null;
}

// The folder a clone goes to when the user names none: the last part of the
// URL's path without ".git", cleaned until it is a valid folder name.
export function folderNameFromUrl(url: string): string {
  const path = url.replace(/[?#].*$/, "").replace(/[/\\]+$/, "");
  const last = path.split(/[/:]/).pop() ?? "";
  const name = last.replace(/\.git$/i, "").replace(FORBIDDEN, "").trim().replace(/^\.+/, "").trim().slice(0, 200).trim();
  return name && !repoDirProblem(name) ? name : "repository";
}

export function parseRepoNode(text: string, path: string): RepoNode {
  const r = readObject(text, path, "paperloom/repo");
  const url = typeof r.url === "string" ? r.url : "";
  const urlProblem = repoUrlProblem(url);
  if (urlProblem) throw new FileFormatError(path, urlProblem);
  const dir = typeof r.dir === "string" && r.dir ? r.dir : folderNameFromUrl(url);
  const dirProblem = repoDirProblem(dir);
  if (dirProblem) throw new FileFormatError(path, dirProblem);
  const node: RepoNode = { type: "paperloom/repo", url, dir };
  if (r.shallow === true) node.shallow = true;
  return node;
}

export function serializeRepoNode(node: Omit<RepoNode, "type">): string {
  const problem = repoUrlProblem(node.url) ?? repoDirProblem(node.dir);
  if (problem) throw new Error(problem);
  return jsonText({ type: "paperloom/repo", version: 1, url: node.url, dir: node.dir, ...(node.shallow ? { shallow: true } : {}) });
}
