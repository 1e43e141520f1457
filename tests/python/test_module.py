import datetime

import pytest

import quorl


def described(doc, name):
    """The docstring says something beyond the signature lines nanobind puts first."""
    lines = [line.strip() for line in (doc or "").splitlines() if line.strip()]
    return any(not line.startswith((f"{name}(", "def ")) for line in lines)


def test_every_class_function_method_and_property_is_documented():
    assert quorl.__doc__ == "Quorl bindings"
    undocumented = []
    for name, value in vars(quorl).items():
        if name.startswith("_"):
            continue
        if not described(value.__doc__, name):
            undocumented.append(name)
        if isinstance(value, type):
            for member, attribute in vars(value).items():
                if member.startswith("_") and member not in ("__init__", "__enter__", "__exit__"):
                    continue
                if isinstance(attribute, type):
                    continue  # the iterator type that nanobind makes on first iteration
                if not described(attribute.__doc__, member):
                    undocumented.append(f"{name}.{member}")
    assert undocumented == []


@pytest.mark.parametrize("method, text", [
    ("__bool__", "Check whether the vector is nonempty"),
    ("clear", "Remove all items from list."),
    ("append", "Append ``arg`` to the end of the list."),
    ("insert", "Insert object ``arg1`` before index ``arg0``."),
    ("pop", "Remove and return item at ``index`` (default last)."),
    ("extend", "Extend ``self`` by appending elements from ``arg``."),
    ("count", "Return number of occurrences of ``arg``."),
    ("remove", "Remove first occurrence of ``arg``."),
])
@pytest.mark.parametrize("cls", [quorl.FVector, quorl.nsVector])
def test_vector_methods_carry_their_docstrings(cls, method, text):
    doc = getattr(cls, method).__doc__
    assert doc.rstrip().endswith(text)
    assert doc.count(text) == 1


def test_constructor_docstrings():
    doc = quorl.FVector.__init__.__doc__
    for text in ("Default constructor", "Copy constructor", "Construct from an iterable object"):
        assert text in doc


def test_fvector_behaves_like_a_list_of_floats():
    v = quorl.FVector([1.0, 2.0, 3.0])
    v.append(4.5)
    v.insert(0, 0.5)
    assert list(v) == [0.5, 1.0, 2.0, 3.0, 4.5]
    assert v.pop() == 4.5 and v.pop(0) == 0.5
    v.extend([7.0, 7.0])
    assert v.count(7.0) == 2
    v.remove(7.0)
    assert list(v[1:3]) == [2.0, 3.0]
    del v[0]
    assert 2.0 in v and 9.0 not in v
    assert v == quorl.FVector([2.0, 3.0, 7.0])
    assert bool(quorl.FVector()) is False
    with pytest.raises(ValueError):
        v.remove(42.0)
    with pytest.raises(IndexError):
        v.pop(10)


def test_nsvector_holds_durations_as_timedelta():
    v = quorl.nsVector([datetime.timedelta(seconds=1), 0.5])
    assert list(v) == [datetime.timedelta(seconds=1), datetime.timedelta(milliseconds=500)]
    v[0] = datetime.timedelta(days=-1)
    assert v[0] == datetime.timedelta(days=-1)
    with pytest.raises(TypeError):
        v.append(3)  # an int has no unit
