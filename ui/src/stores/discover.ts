// Discovery and research feeds: the fused catalogue search and the feeds the
// native side offers. The page keeps what it shows; this store only calls.
import type { Api } from "../bridge/api";
import type {
  AlphaxivFeedArgs,
  AlphaxivFoldersAnswer,
  AlphaxivPaperAnswer,
  DiscoverAnswer,
  DiscoverArgs,
  FeedArxivNewArgs,
  FeedArxivNewAnswer,
  FeedHackernewsArgs,
  FeedEuropepmcArgs,
  FeedHuggingfaceArgs,
  FeedOpenalexRisingArgs,
  LibraryTopicsAnswer,
  RecommendByCocitationArgs,
  RecommendByCocitationAnswer,
  RecommendByCitationChasingArgs,
  RecommendByRelatedWorksArgs,
  TopicDetailsAnswer,
  TopicSearchAnswer,
} from "../bridge/generated/nativeCommands";
import { nativeBuilt } from "../bridge/pendingCommands";
import { Store } from "../lib/store";

export type DiscoverRequest = DiscoverArgs["args"];
export type DiscoverResult = DiscoverAnswer;
export type DiscoverSource = DiscoverRequest["sources"][number];
export type RankedHit = DiscoverAnswer["papers"][number];
export type FeedReport = FeedArxivNewAnswer;
export type AuthorWorks = import("../bridge/generated/nativeCommands").OpenalexAuthorWorksAnswer;
export type FeedItem = FeedReport["items"][number];
export type HfPeriod = FeedHuggingfaceArgs["args"]["period"];

export type LibraryTopics = LibraryTopicsAnswer;
export type LibraryTopic = LibraryTopics["topics"][number];

export type RecommendationResult = RecommendByCocitationAnswer;
export type RecommendationRow = RecommendationResult["rows"][number];
export type TopicSummary = TopicSearchAnswer[number];
export type TopicDetails = TopicDetailsAnswer;

// The three ways to recommend, with the labels the page shows.
export type RecommendMethod = "cocitation" | "citationChasing" | "relatedWorks";
export const RECOMMEND_METHODS: [RecommendMethod, string, string][] = [
  ["cocitation", "Co-citation", "Works the chosen papers cite that the library lacks, from the library's own citation links."],
  ["citationChasing", "Citing works", "Works that cite several of the chosen papers, asked of OpenAlex."],
  ["relatedWorks", "Related works", "Works OpenAlex lists as related to several of the chosen papers."],
];
export type RecommendRequest = { rootPath: string; seedIds: string[]; limit: number };

export type FeedRequest =
  | { feed: "arxiv"; args: FeedArxivNewArgs["args"] }
  | { feed: "hackernews"; args: FeedHackernewsArgs["args"] }
  | { feed: "huggingface"; args: FeedHuggingfaceArgs["args"] }
  | { feed: "openalex"; args: FeedOpenalexRisingArgs["args"] }
  | { feed: "europepmc"; args: FeedEuropepmcArgs["args"] }
  | { feed: "alphaxiv"; args: AlphaxivFeedArgs["args"] };
export type AlphaxivList = AlphaxivFeedArgs["args"]["list"];
export type AlphaxivFolder = AlphaxivFoldersAnswer[number];
export type AlphaxivPaperDetails = AlphaxivPaperAnswer;
export type FeedKind = FeedRequest["feed"];

// The catalogues a search can ask, with their labels; alphaXiv only once this
// build can connect to it.
export function discoverSources(): [DiscoverSource, string][] {
  const all: [DiscoverSource, string][] = [
    ["arxiv", "arXiv"], ["openalex", "OpenAlex"], ["crossref", "Crossref"], ["semanticScholar", "Semantic Scholar"], ["epo", "Patents (EPO)"],
  ];
  if (nativeBuilt("alphaxiv_account")) all.push(["alphaxiv", "alphaXiv"]);
  return all;
}

const BASE_FEEDS: [FeedKind, string][] = [["arxiv", "arXiv new"], ["hackernews", "Hacker News"], ["huggingface", "Hugging Face"], ["openalex", "OpenAlex rising"], ["europepmc", "Europe PMC"]];
// The feeds this build offers: alphaXiv's only once its connection is built.
export function feedChoices(): [FeedKind, string][] {
  return nativeBuilt("alphaxiv_feed") ? [...BASE_FEEDS, ["alphaxiv", "alphaXiv"]] : BASE_FEEDS;
}
export const FEEDS = BASE_FEEDS;

// What the catalogue search shows, kept while the user is on another sub-tab or
// tab: the queries typed, the catalogues chosen, the last answer or its failure.
export interface SearchKept {
  root: string | null;
  text: string;
  chosen: DiscoverSource[];
  result: DiscoverResult | null;
  // The catalogues the answer's search asked.
  asked: DiscoverSource[];
  problem: string | null;
}
export const FRESH_SEARCH: Omit<SearchKept, "root"> = { text: "", chosen: ["arxiv", "openalex", "crossref"], result: null, asked: [], problem: null };

// A catalogue's failure in the program's own words: out of reach, an error
// answer with its status, or a search that failed otherwise.
export function sourceErrorText(message: string): string {
  const status = message.match(/\bHTTP (\d{3})\b/);
  if (status) return `answered with an error (HTTP ${status[1]}).`;
  if (/connect|resolv|timed? ?out|unreachable|network|refused|SSL|TLS|certificate|host/i.test(message)) return "could not be reached.";
  if (/rate.?limit|too many/i.test(message)) return "asked us to slow down; try again in a minute.";
  return "could not be searched.";
}

export class DiscoverStore {
  constructor(private readonly api: Api) {}

  readonly kept = new Store<SearchKept>({ root: null, ...FRESH_SEARCH });

  // The kept search of this library; another library's is dropped.
  keptFor(root: string): SearchKept {
    const k = this.kept.get();
    return k.root === root ? k : { root, ...FRESH_SEARCH };
  }

  keep(root: string, patch: Partial<Omit<SearchKept, "root">>): void {
    this.kept.set((k) => ({ ...(k.root === root ? k : { root, ...FRESH_SEARCH }), ...patch, root }));
  }

  search(request: DiscoverRequest): Promise<DiscoverResult> {
    return this.api.discover(request);
  }

  topics(rootPath: string): Promise<LibraryTopics> {
    return this.api.libraryTopics(rootPath);
  }

  cocitation(args: RecommendByCocitationArgs["args"]): Promise<RecommendationResult> {
    return this.api.recommendByCocitation(args);
  }

  citationChasing(args: RecommendByCitationChasingArgs["args"]): Promise<RecommendationResult> {
    return this.api.recommendByCitationChasing(args);
  }

  relatedWorks(args: RecommendByRelatedWorksArgs["args"]): Promise<RecommendationResult> {
    return this.api.recommendByRelatedWorks(args);
  }

  recommend(method: RecommendMethod, request: RecommendRequest): Promise<RecommendationResult> {
    switch (method) {
      case "cocitation":
        return this.cocitation(request);
      case "citationChasing":
        return this.citationChasing(request);
      case "relatedWorks":
        // Fill in the chosen works the seeds' sidecars do not describe.
        return this.relatedWorks({ ...request, enrich: true });
    }
  }

  // The library's patent-office account: what is saved, and a check of a new
  // key and secret with the office before they are saved.
  async epoAccount(rootPath: string): Promise<{ consumerKey: string; consumerSecret: string }> {
    const s = await this.api.universeSettingsGet(rootPath);
    return { consumerKey: s.epo?.consumer_key ?? "", consumerSecret: s.epo?.consumer_secret ?? "" };
  }

  async saveEpoAccount(rootPath: string, consumerKey: string, consumerSecret: string): Promise<void> {
    const key = consumerKey.trim(), secret = consumerSecret.trim();
    await this.api.epoCheckCredentials(key, secret);
    await this.api.universeSettingsSet(rootPath, { epo: { consumer_key: key, consumer_secret: secret } });
  }

  // An author's works in OpenAlex; the DOIs of works known to be theirs tell
  // namesakes apart.
  authorWorks(rootPath: string, name: string, dois: string[]): Promise<AuthorWorks> {
    return this.api.openalexAuthorWorks(rootPath, name, dois, 25);
  }

  topicSearch(rootPath: string, query: string): Promise<TopicSummary[]> {
    return this.api.topicSearch(rootPath, query);
  }

  topicDetails(rootPath: string, topicId: string): Promise<TopicDetails> {
    return this.api.topicDetails(rootPath, topicId);
  }

  feed(request: FeedRequest): Promise<FeedReport> {
    switch (request.feed) {
      case "arxiv":
        return this.api.feedArxivNew(request.args);
      case "hackernews":
        return this.api.feedHackernews(request.args);
      case "huggingface":
        return this.api.feedHuggingface(request.args);
      case "openalex":
        return this.api.feedOpenalexRising(request.args);
      case "europepmc":
        return this.api.feedEuropepmc(request.args);
      case "alphaxiv":
        return this.api.alphaxivFeed(request.args);
    }
  }

  alphaxivFolders(): Promise<AlphaxivFolder[]> {
    return this.api.alphaxivFolders();
  }
  saveToFolder(paperIds: string[], folderId: string | null): Promise<string> {
    return this.api.alphaxivSavePapers(paperIds, folderId);
  }
  removeFromFolder(paperIds: string[], folderId: string): Promise<string> {
    return this.api.alphaxivRemovePapers(paperIds, folderId);
  }
  alphaxivPaper(paperId: string): Promise<AlphaxivPaperDetails> {
    return this.api.alphaxivPaper(paperId);
  }
  // alphaXiv searched directly for a free-text query, its hits listed as a feed's items.
  async alphaxivSearch(query: string, limit = 30): Promise<FeedReport> {
    const hits = await this.api.alphaxivSearch(query, limit);
    return {
      items: hits.map((hit) => ({
        hit, published: null, categories: [], venue: null, tldr: null, upvotes: null, points: null, comments: null, citations: null,
        githubStars: null, discussionUrl: null, githubUrl: null, projectUrl: null, imageUrl: null, via: null,
      })),
      period: null, fellBack: false, fetchedAt: Math.floor(Date.now() / 1000),
    };
  }
  // The papers of one alphaXiv folder, as its feed lists them (the most the feed gives).
  alphaxivFolderPapers(folderId: string): Promise<FeedItem[]> {
    return this.api.alphaxivFeed({ list: { kind: "folder", id: folderId }, limit: 50, force: false }).then((r) => r.items);
  }
}

// The one address an outside link may open: http(s) only, nothing else.
export function outsideLink(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

// The id alphaXiv knows a hit by: its own for alphaXiv's hits, else the arXiv
// id (alphaXiv answers for every arXiv paper); none for other catalogues' papers.
export function alphaxivIdOf(hit: { source: string; value: string; arxivId?: string | null }): string | null {
  if (hit.source === "alphaxiv") return hit.value || null;
  return hit.arxivId || null;
}

const bareArxiv = (id: string) => id.trim().replace(/^arxiv:/i, "").replace(/v\d+$/, "").toLowerCase();

// Which library papers the given outside papers are, matched by arXiv id
// (version left aside) or DOI: the library ids in the papers' order, each once,
// and the papers the library does not hold.
export function libraryMatches<T extends { hit: { arxivId?: string | null; doi?: string | null; kind: string; value: string } }>(
  items: readonly T[], rows: readonly { id: string; arxivId: string | null; doi: string | null }[],
): { ids: string[]; missing: T[] } {
  const byArxiv = new Map<string, string>();
  const byDoi = new Map<string, string>();
  for (const r of rows) {
    if (r.arxivId && !byArxiv.has(bareArxiv(r.arxivId))) byArxiv.set(bareArxiv(r.arxivId), r.id);
    if (r.doi && !byDoi.has(r.doi.toLowerCase())) byDoi.set(r.doi.toLowerCase(), r.id);
  }
  const ids: string[] = [];
  const missing: T[] = [];
  for (const item of items) {
    const arxiv = item.hit.arxivId || (item.hit.kind === "arxiv" ? item.hit.value : null);
    const id = (arxiv && byArxiv.get(bareArxiv(arxiv))) || (item.hit.doi && byDoi.get(item.hit.doi.toLowerCase())) || null;
    if (!id) missing.push(item);
    else if (!ids.includes(id)) ids.push(id);
  }
  return { ids, missing };
}
