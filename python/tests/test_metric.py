"""Metric: singleton members that print, hash and compare like their codes,
refuse ordering and indexing, and survive pickling and copying as themselves."""
import builtins
import copy
import operator
import pickle

import pytest

from lumora import Metric

MEMBERS = [("L2", 0), ("COSINE", 1), ("DOT", 2)]
MEMBER_IDS = [name for name, _ in MEMBERS]


def test_members_are_distinct_instances():
    members = [Metric.L2, Metric.COSINE, Metric.DOT]
    assert all(type(m) is Metric for m in members)
    assert len({id(m) for m in members}) == 3


@pytest.mark.parametrize("name, code", MEMBERS, ids=MEMBER_IDS)
def test_member_text_int_and_hash(name, code):
    member = getattr(Metric, name)
    assert repr(member) == f"Metric.{name}"
    assert str(member) == f"Metric.{name}"
    assert int(member) == code and type(int(member)) is int
    assert hash(member) == code


def test_no_index_conversion():
    assert not hasattr(Metric.COSINE, "__index__")
    with pytest.raises(TypeError):
        operator.index(Metric.COSINE)
    with pytest.raises(TypeError):
        [10, 20, 30][Metric.COSINE]


class Two:
    def __index__(self):
        return 2


@pytest.mark.parametrize("member, other, equal", [
    (Metric.L2, Metric.L2, True),
    (Metric.L2, Metric.DOT, False),
    (Metric.COSINE, 1, True),
    (Metric.COSINE, 2, False),
    (Metric.COSINE, True, True),
    (Metric.L2, False, True),
    (Metric.DOT, Two(), True),
    (Metric.COSINE, Two(), False),
    (Metric.L2, 0.0, False),
    (Metric.L2, "L2", False),
    (Metric.L2, None, False),
    (Metric.L2, 2**64, False),
    (Metric.L2, -(2**64), False),
])
def test_equality(member, other, equal):
    assert (member == other) is equal
    assert (member != other) is (not equal)
    # The reflected forms agree (int defers to Metric, Metric answers).
    assert (other == member) is equal
    assert (other != member) is (not equal)


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [Metric.DOT, 1], ids=["member", "int"])
def test_ordering_is_refused(op, other):
    with pytest.raises(TypeError):
        op(Metric.COSINE, other)


def test_dict_and_set_agree_with_int_keys():
    by_int = {0: "l2", 1: "cosine", 2: "dot"}
    assert by_int[Metric.COSINE] == "cosine"
    by_member = {Metric.L2: "l2", Metric.DOT: "dot"}
    assert by_member[Metric.DOT] == "dot"
    assert by_member[0] == "l2"
    assert Metric.COSINE not in by_member
    assert len({Metric.L2, Metric.COSINE, Metric.DOT, 0, 1, 2, True}) == 3


def test_no_instances_beyond_the_members():
    with pytest.raises(TypeError):
        Metric()
    with pytest.raises(TypeError):
        Metric(0)
    with pytest.raises(TypeError):
        object.__new__(Metric)


def test_members_and_class_are_immutable():
    with pytest.raises(TypeError):
        Metric.L2 = Metric.DOT
    with pytest.raises(AttributeError):
        Metric.L2.code = 2
    assert Metric.L2 == 0


@pytest.mark.parametrize("name, code", MEMBERS, ids=MEMBER_IDS)
def test_reduce_names_the_member(name, code):
    func, args = getattr(Metric, name).__reduce__()
    assert func is builtins.getattr
    assert args == (Metric, name)
    assert func(*args) is getattr(Metric, name)


def test_reduce_doc_and_signature():
    assert Metric.__reduce__.__text_signature__ == "($self)"
    assert Metric.__reduce__.__doc__.startswith("Pickle by name, the way `enum.Enum` does.\n\n")
    assert Metric.__dict__["__reduce__"].__doc__ == Metric.__reduce__.__doc__
    with pytest.raises(TypeError):
        Metric.L2.__reduce__(1)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name, code", MEMBERS, ids=MEMBER_IDS)
def test_pickle_round_trip_returns_the_member(protocol, name, code):
    member = getattr(Metric, name)
    data = pickle.dumps(member, protocol=protocol)
    assert name.encode() in data
    assert pickle.loads(data) is member
    # Inside a container as well, sharing one reference.
    restored = pickle.loads(pickle.dumps([member, {"m": member}], protocol=protocol))
    assert restored[0] is member and restored[1]["m"] is member


@pytest.mark.parametrize("name, code", MEMBERS, ids=MEMBER_IDS)
def test_copies_return_the_member(name, code):
    member = getattr(Metric, name)
    assert copy.copy(member) is member
    assert copy.deepcopy(member) is member
    assert copy.deepcopy([member])[0] is member
