"""Real text embeddings for the benchmarks, built from text on this machine.

Passages come from the manual pages (/usr/share/man), the package
documentation (/usr/share/doc) and the docstrings of the Python standard
library and the installed packages (read with `ast`, nothing is imported),
about a third from each kind. Each paragraph of at least MIN_WORDS words is one passage; repeated passages
are kept once. They are embedded by TF-IDF and a truncated SVD
(scikit-learn), and every row is scaled to length 1. The passages are shuffled
with a fixed seed and the last `queries` of them are held out as queries, so
no query is a stored row.

Building takes a minute or so; the matrix is cached under build/bench-data/,
keyed by the sizes, so later runs load it in a moment. The corpus depends on
what this machine has installed, so figures compare libraries on one
machine, not machines with each other.
"""
import ast
import gzip
import hashlib
import os
import re
import sys
import sysconfig
import warnings

import numpy as np

MIN_WORDS = 8
SEED = 20240611
CACHE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-data")

TROFF_REQUEST = re.compile(r"^[.']\s*\S+\s?")
TROFF_ESCAPE = re.compile(r"\\(f[BIRP]|f\(..|s[-+]?\d|\(..|\*.|[-&e|^ ])")


def _man_paragraphs(path):
    """Paragraphs of one troff page: request lines end a paragraph and keep
    their argument text; font and character escapes are dropped."""
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rt", encoding="utf-8", errors="replace") as page:
            lines = page.read().splitlines()
    except (OSError, EOFError):
        return []
    paragraphs, current = [], []
    for line in lines:
        if line.startswith(('.\\"', "'\\\"")):
            continue
        if TROFF_REQUEST.match(line) or not line.strip():
            if current:
                paragraphs.append(" ".join(current))
                current = []
            rest = TROFF_REQUEST.sub("", line).strip().strip('"')
            if rest and not line.startswith((".TH", ".so")):
                current.append(rest)
            continue
        current.append(line)
    if current:
        paragraphs.append(" ".join(current))
    return [TROFF_ESCAPE.sub("", p) for p in paragraphs]


def _text_paragraphs(path):
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rt", encoding="utf-8", errors="strict") as text:
            body = text.read(1 << 20)
    except (OSError, EOFError, UnicodeDecodeError):
        return []
    return re.split(r"\n\s*\n", body)


def _docstrings(path):
    try:
        with open(path, encoding="utf-8") as source:
            tree = ast.parse(source.read())
    except (OSError, SyntaxError, UnicodeDecodeError, ValueError):
        return []
    found = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            doc = ast.get_docstring(node)
            if doc:
                found.extend(re.split(r"\n\s*\n", doc))
    return found


def _files(root, keep):
    for directory, subdirs, names in os.walk(root):
        subdirs.sort()
        for name in sorted(names):
            if keep(name):
                yield os.path.join(directory, name)


def _kinds():
    """The three kinds of source, each a list of (reader, path)."""
    man = []
    if os.path.isdir("/usr/share/man"):
        for section in sorted(os.listdir("/usr/share/man")):
            if section.startswith("man"):
                man += [(_man_paragraphs, p) for p in
                        _files(os.path.join("/usr/share/man", section), lambda n: True)]
    docs = [(_text_paragraphs, p) for p in _files(
        "/usr/share/doc", lambda n: n.endswith((".txt", ".md", ".gz", "README", "NEWS")))]
    roots = sorted({sysconfig.get_paths()["stdlib"], sysconfig.get_paths()["purelib"]})
    code = [(_docstrings, p) for root in roots for p in _files(root, lambda n: n.endswith(".py"))]
    return man, docs, code


def passages(wanted):
    """Up to about `wanted` distinct passages, a third of them from each kind
    of source where it has enough, in a fixed order for a given machine."""
    seen, out = set(), []
    kinds = _kinds()
    for done, sources in enumerate(kinds):
        quota = (wanted - len(out)) // (len(kinds) - done)
        taken = 0
        for read, path in sources:
            if taken >= quota:
                break
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                found = read(path)
            for paragraph in found:
                text = " ".join(paragraph.split())
                if len(text.split()) < MIN_WORDS or text in seen:
                    continue
                seen.add(text)
                out.append(text)
                taken += 1
    return out


def _build(rows, queries, dim):
    from sklearn.decomposition import TruncatedSVD
    from sklearn.feature_extraction.text import TfidfVectorizer

    texts = passages(rows + queries)
    order = np.random.default_rng(SEED).permutation(len(texts))
    texts = [texts[i] for i in order[:rows + queries]]
    if len(texts) < rows + queries:
        print(f"text data: only {len(texts)} passages here; using them all", file=sys.stderr)
    tfidf = TfidfVectorizer(sublinear_tf=True, min_df=2, max_df=0.5, max_features=100_000,
                            dtype=np.float32).fit_transform(texts)
    svd = TruncatedSVD(n_components=dim, algorithm="randomized", n_iter=4, random_state=SEED)
    embedded = svd.fit_transform(tfidf).astype(np.float32)
    norms = np.linalg.norm(embedded, axis=1)
    embedded = embedded[norms > 0] / norms[norms > 0, None]
    held = min(queries, len(embedded) // 10)
    return (np.ascontiguousarray(embedded[:-held]), np.ascontiguousarray(embedded[-held:]))


def text_embeddings(rows, queries, dim):
    """(data, queries): up to `rows` stored and `queries` held-out float32
    rows of dimension `dim`, each of length 1, cached under build/."""
    key = hashlib.sha256(f"{rows}-{queries}-{dim}-{MIN_WORDS}-{SEED}".encode()).hexdigest()[:12]
    path = os.path.join(CACHE_DIR, f"text-{rows}x{dim}-{key}.npz")
    if os.path.exists(path):
        with np.load(path) as cached:
            return cached["data"], cached["queries"]
    data, held = _build(rows, queries, dim)
    os.makedirs(CACHE_DIR, exist_ok=True)
    temporary = path + ".tmp.npz"
    np.savez(temporary, data=data, queries=held)
    os.replace(temporary, path)
    return data, held
