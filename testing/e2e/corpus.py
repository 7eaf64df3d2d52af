"""Invented papers whose words behave like a real vocabulary's: a few thousand
English research words (roots with their inflections, so the stemmer has the
forms it meets in papers) and a long tail of rarer compound terms, the common
function words among the most frequent,
and word frequencies that fall with rank as in real text (Zipf-like), so that a
query can be a word every paper has or one that a few hundred hold. Made from a
seed alone, the same on every machine."""
import bisect
import itertools
import random
import re

FUNCTION_WORDS = """the of and a in to is for we that with on by this are as be from an which our it can at not
these their or its has have been use such also than more both each between into other while where when how all
one two over using only most then however there they under first new well may through without based show
whose here thus given since per same three some many any very much do does if so no""".split()

# Roots of research prose; each is written in several of its forms.
ROOTS = """learn model network graph neural train optim estimate predict classify cluster sample infer bayes
gradient descent kernel matrix vector tensor embed represent encode decode attend transform generate diffuse
regular normal weight layer activate convolve recur sequence token language vision image pixel segment detect
track align retrieve rank search index query document cite author review evaluate measure bench compare improve
reduce increase converge bound prove theorem lemma assume define construct approximate compute solve simulate
analyse design implement deploy scale distribute parallel federate privacy secure robust adversary attack defend
noise signal spectrum frequency filter wave quantum particle field energy entropy inform channel code compress
protein gene cell molecule chemistry drug bind fold structure dynamic system control reinforce reward policy agent
plan game strategy equilibrium market price auction fair bias explain interpret cause effect intervene counter
factor latent variable manifold geometry topology metric distance similar contrast supervise label annotate
augment transfer adapt domain shift general special task meta few zero shot prompt instruct align tune fine
pretrain corpus dataset speech audio sound music text summarise translate parse grammar semantic syntax logic
reason knowledge ontology memory store cache query schedule resource energy hardware chip circuit accelerate
sparse dense low rank factorise decompose project sketch random stochastic determine probable likely margin
loss error risk variance deviate estimate test valid cross fold boost ensemble forest tree path walk flow cut
match assign route network traffic sensor robot motion navigate map locate grasp manipulate simulate render
light shape surface mesh point cloud depth scene object face pose body human interact user prefer recommend
social influence spread epidemic climate weather forecast ocean earth satellite star galaxy cosmology dark
matter mass spin lattice phase transit critical order symmetry break gauge string loop sum integral series
estimate mean median mode quantile survival hazard trial patient clinic health disease diagnose image scan
""".split()

SUFFIXES = ["", "s", "ing", "ed", "er", "ers", "ation", "ations", "al", "ally", "ity", "ive", "ively", "ian",
            "ness", "ment", "ments", "able", "ic", "ics", "ist", "ists", "ise", "ised", "ises", "or", "ors", "ings",
            "ative", "ances", "ance", "ful", "less", "ism", "isms", "ized", "izing", "ably", "ial", "ials"]

GIVEN = """Ada Alan Grace Edsger Barbara Donald Frances John Radia Leslie Mary Katherine Dorothy Claude Andrew
Yoshua Geoffrey Fei Daphne Judea Michael Shafi Silvio Cynthia Tim Vint Robert Ivan Niklaus Ken Dennis Bjarne
Guido Margaret Hedy Lynn Sophie Emmy Marie Lise Chien Rosalind Jocelyn Vera Cecilia Subrahmanyan Srinivasa
""".split()

FAMILY = """Lovelace Turing Hopper Dijkstra Liskov Knuth Allen Backus Perlman Lamport Hamilton Johnson Vaughan
Shannon Ng Bengio Hinton Li Koller Pearl Jordan Goldwasser Micali Dwork Berners Cerf Kahn Sutherland Wirth
Thompson Ritchie Stroustrup Rossum Kay Engelbart Hoare Milner Scott Rabin Karp Tarjan Hartmanis Stearns Cook
Levin Valiant Yao Sipser Papadimitriou Tardos Kleinberg Roughgarden Vazirani Arora Blum Rivest Shamir Adleman
Diffie Hellman Merkle Lampson Thacker Metcalfe Patterson Hennessy Dally Agarwal Moler Dongarra Demmel Golub
Kahan Wilkinson Householder Givens Noether Curie Meitner Wu Franklin Bell Rubin Payne Chandrasekhar Ramanujan
""".split()


def _compounds(rng, seen, n):
    """Rarer words made of two roots, as the long tail of a field's terms."""
    out = []
    while len(out) < n:
        word = rng.choice(ROOTS) + rng.choice(ROOTS) + rng.choice(["", "s", "ic", "al"])
        if word not in seen:
            seen.add(word)
            out.append(word)
    return out


def _forms(rng):
    words, seen = [], set(FUNCTION_WORDS)
    for root in ROOTS:
        for suffix in [""] + rng.sample(SUFFIXES[1:], rng.randint(8, 22)):
            stem = root[:-1] if root.endswith("e") and suffix[:1] in ("a", "e", "i", "o") else root
            word = stem + suffix
            if word not in seen:
                seen.add(word)
                words.append(word)
    return words, seen


class Corpus:
    """The vocabulary and writers of invented papers: `title()`, `text(bytes)`
    and `authors(k)`; `content[r]` is the content word of rank r (0 the most
    frequent), `frequency(word)` its share of the words written."""

    EXPONENT = 1.1  # a word's frequency falls as rank^-1.1
    RARE = 20_000  # compounds after the few thousand words
    HEAD = 400  # the most frequent words, which nearly every long text holds

    def __init__(self, seed=7):
        rng = random.Random(seed)
        content, seen = _forms(rng)
        rng.shuffle(content)
        # "bayesian" stands where a topic word of a library stands: common, not in every paper.
        if "bayesian" in content:
            content.remove("bayesian")
        content.insert(120, "bayesian")
        content += _compounds(rng, seen, self.RARE)
        self.content = content
        self.words = FUNCTION_WORDS + content
        weights = [(r + 1) ** -self.EXPONENT for r in range(len(self.words))]
        total = sum(weights)
        self._share = {w: wt / total for w, wt in zip(self.words, weights)}
        self._head = self.words[:self.HEAD]
        self._tail = self.words[self.HEAD:]
        self._head_cum = list(itertools.accumulate(weights[:self.HEAD]))
        self._tail_cum = list(itertools.accumulate(weights[self.HEAD:]))
        self._tail_share = sum(weights[self.HEAD:]) / total
        self._title_cum = list(itertools.accumulate(weights[len(FUNCTION_WORDS):]))
        names = [f"{g} {f}" for f in FAMILY for g in GIVEN]
        rng.shuffle(names)
        self.names = names
        self._name_cum = list(itertools.accumulate((r + 1) ** -1.0 for r in range(len(names))))
        self.rng = random.Random(seed + 1)
        # Sentences of the frequent words, drawn once, with a mark where a word
        # of the tail goes: a text strings pool sentences together and fills the
        # marks with words drawn for it alone, so that a rare word is as rare
        # as its rank says and a long text still costs few choices.
        pool = []
        for _ in range(6000):
            n = self.rng.randint(9, 22)
            slots = [("\0" if self.rng.random() < self._tail_share else
                      self._head[bisect.bisect(self._head_cum, self.rng.random() * self._head_cum[-1])])
                     for _ in range(n)]
            s = " ".join(slots)
            pool.append(s[:1].upper() + s[1:] + ". ")
        self._pool = pool
        self._average = 1.0
        self._average = len(self.text(2_000_000)) / 2_000_000

    def frequency(self, word):
        return self._share.get(word, 0.0)

    def lone_word(self, rank):
        """The first content word from `rank` on that no other word of the
        vocabulary begins as it does (all its letters but the last three): the
        search's stems and prefixes find it in exactly the papers that hold the
        word itself, which `Holders` counts."""
        ordered = sorted(self.words)
        for word in self.content[rank:]:
            head = word[:-3]
            at = bisect.bisect_left(ordered, head)
            others = [w for w in ordered[at:at + 3] if w.startswith(head) and w != word]
            if not others and len(head) >= 4:
                return word
        raise ValueError(f"no lone word after rank {rank}")

    def begun_by(self, prefix):
        """Whether any word of the vocabulary begins with `prefix`."""
        return any(w.startswith(prefix) for w in self.words)

    def text(self, size):
        rng = self.rng
        parts = "".join(rng.choices(self._pool, k=max(1, round(size / self._average)))).split("\0")
        fill = rng.choices(self._tail, cum_weights=self._tail_cum, k=len(parts) - 1)
        return "".join(itertools.chain.from_iterable(zip(parts, fill))) + parts[-1]

    def title(self):
        words = self.rng.choices(self.content, cum_weights=self._title_cum, k=self.rng.randint(5, 11))
        return " ".join(words).capitalize()

    def authors(self, k):
        return self.rng.choices(self.names, cum_weights=self._name_cum, k=k)


class Holders:
    """The number of papers that hold each of some words as a word of its own
    (in the title, abstract, full text or authors), counted while the papers
    are written: a search's expected count, known without asking the program."""

    def __init__(self, words):
        self.counts = {w.lower(): 0 for w in words}
        self._whole = {w: re.compile(r"(?<!\w)" + re.escape(w) + r"(?!\w)") for w in self.counts}

    def add(self, *texts):
        joined = "\n".join(t for t in texts if t).lower()
        for w, pattern in self._whole.items():
            if w in joined and pattern.search(joined):
                self.counts[w] += 1
