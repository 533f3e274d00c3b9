"""graph_utils: the layer-graph queries of the hardware mapping."""
import pytest

from lumeq import core
from lumeq.core import Layer, LayerType as T, MapConstraints, Model
from model_builders import conv2d, input_data, layer, v2_device

gu = core.graph_utils


def residual_model():
    """in -> c1 -> c2 -> c3 -> add (c3, c1) -> c4 -> deq."""
    model = Model()
    model.add(input_data(8, 8, 4))
    c1, c2, c3 = conv2d("c1", 8), conv2d("c2", 8), conv2d("c3", 8)
    model.add(c1)
    model.add(c2)
    model.add(c3)
    model.add(layer(T.Add, "add", output_bits=8, buffer_bits=32), [c3, c1])
    model.add(conv2d("c4", 8))
    model.add(layer(T.Dequantizer, "deq"))
    return model


def names(layers):
    return [item.name for item in layers]


def test_submodule():
    assert gu.__doc__ == ("Lumeq graph utilities software internal functions. These are meant for testing, "
                          "debugging and validation only.")


def test_branches_and_mappable_layers():
    model = residual_model()
    layers = {item.name: item for item in model.layers}
    assert names(gu.extract_main_branch(layers["c1"])) == ["c2", "c3", "add", "c4", "deq"]
    assert names(gu.extract_skip_branch(layers["c1"])) == ["add", "c4", "deq"]
    assert gu.extract_skip_branch(layers["c2"]) == []
    assert gu.extract_main_branch(layers["deq"]) == []
    # The very layer objects of the model come back.
    assert gu.get_mappable_layer(layers["add"]) is layers["c4"]
    assert gu.get_mappable_layer(layers["c2"]) is layers["c2"]
    assert gu.next_mappable_layer(layers["c3"]) is layers["c4"]
    assert gu.previous_mappable_layer(layers["c4"]) is layers["c3"]
    assert gu.previous_mappable_layer(layers["in"]) is None
    assert gu.is_merge_layer(layers["c4"]) and not gu.is_merge_layer(layers["c3"])
    assert gu.dual_output_to_store_dma(layers["c4"]) is False


def test_first_and_last_mappable_layers():
    model = residual_model()
    layers = {item.name: item for item in model.layers}
    assert gu.first_mappable_layer(model.layers) is layers["c1"]
    assert gu.last_mappable_layer((layers["c1"], layers["c2"], layers["c3"], layers["add"])) is layers["c3"]
    assert gu.first_mappable_layer([]) is None
    assert gu.last_mappable_layer([layers["in"], layers["add"], layers["deq"]]) is None


@pytest.mark.parametrize("call", [lambda: gu.get_mappable_layer(None), lambda: gu.extract_main_branch(3),
                                  lambda: gu.first_mappable_layer("c1"), lambda: gu.first_mappable_layer([None]),
                                  lambda: gu.is_merge_layer(layer=None)])
def test_bad_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_layer_mapping_members():
    for member in ("nps", "skipdma_loads", "skipdma_stores"):
        prop = getattr(Layer.Mapping, member)
        assert isinstance(prop, property)
        assert prop.__doc__ == "a list of ``NP.Component`` objects."
    # A layer run only in software has no hardware mapping.
    model = residual_model()
    model._map(None)
    assert all(item.mapping is None for item in model.layers)


class AskingHook(MapConstraints):
    """While a model is mapped, builds a model of its own and changes it
    between questions: in -> a -> b and a -> x, then c after b, then y and z
    after x."""

    def __init__(self, device):
        super().__init__(device)
        self.answers = []

    def next_layer_handler(self, layer_name):
        if self.answers:
            return
        own = Model()
        own.add(input_data(8, 8, 4))
        a, x, y = conv2d("a", 8), conv2d("x", 8), conv2d("y", 8)
        own.add(a)
        own.add(conv2d("b", 8))
        own.add(x, [a])

        def ask():
            self.answers.append((names(gu.extract_main_branch(a)), gu.next_mappable_layer(a).name))

        ask()
        own.add(conv2d("c", 8), [own.get_layer("b")])
        ask()
        own.add(y, [x])
        own.add(conv2d("z", 8), [y])
        ask()


@pytest.mark.parametrize("hw_only", [False, True])
def test_a_hook_queries_a_model_it_changes(hw_only):
    device = v2_device()
    hook = AskingHook(device)
    residual_model()._map(device, hw_only, hook)
    # The branch grows with c; x follows a once its branch reaches deeper
    # than b's (z at depth 5 against c at 4).
    assert hook.answers == [(["b"], "b"), (["b", "c"], "b"), (["b", "c"], "x")]
