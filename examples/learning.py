"""On-chip-style learning on the CPU: a FullyConnected layer compiled for
learning learns new classes from a few labelled samples with `fit`, then is
evaluated, grows by one class with `add_classes` and learns that one too.

    python3 examples/learning.py
"""
import numpy as np

from lumeq import core
from lumeq.core import Layer, LayerParams, LayerType, Model

rng = np.random.default_rng(7)
INPUTS, NEURONS_PER_CLASS, NOISE = 256, 4, 0.15

# Binary feature vectors: each class is a prototype, each sample a noisy copy
# (15% of the bits flipped). On a device these would be the spikes of a
# feature extractor; here they are made up.
prototypes = rng.integers(0, 2, (4, INPUTS), dtype=np.uint8)


def samples(classes, count):
    labels = rng.choice(classes, count).astype(np.int32)
    bits = prototypes[labels] ^ (rng.random((count, INPUTS)) < NOISE)
    return bits.astype(np.uint8).reshape(count, 1, 1, INPUTS), labels


model = Model()
model.add(Layer(LayerParams(LayerType.InputData, dict(input_width=1, input_height=1, input_channels=INPUTS,
                                                      input_bits=1, input_signed=0)), "features"))
model.add(Layer(LayerParams(LayerType.FullyConnected, dict(units=3 * NEURONS_PER_CLASS, weights_bits=1,
                                                           activation=0, act_bits=1)), "classes"))
model.compile(core.LumeqUnsupervised(num_weights=INPUTS // 4, num_classes=3))
print(f"learning layer: {model.layers[-1].parameters.units} neurons, {int(model.learning.num_classes)} classes")

test_x, test_y = samples([0, 1, 2], 300)
print(f"accuracy before learning: {model.evaluate(test_x, test_y, num_classes=3):.2f}")

# One pass of labelled samples: the layer learns them as it goes.
train_x, train_y = samples([0, 1, 2], 30)
model.fit(train_x, train_y)
accuracy = model.evaluate(test_x, test_y, num_classes=3)
print(f"accuracy after learning from {len(train_x)} samples: {accuracy:.2f}")

# A fourth class arrives: the layer grows, the learned neurons stay.
model.add_classes(1)
new_x, new_y = samples([3], 10)
model.fit(new_x, new_y)
test_x, test_y = samples([0, 1, 2, 3], 400)
accuracy4 = model.evaluate(test_x, test_y, num_classes=4)
print(f"after add_classes(1) and {len(new_x)} samples of the new class: "
      f"{model.layers[-1].parameters.units} neurons, accuracy on 4 classes {accuracy4:.2f}")
assert accuracy > 0.9 and accuracy4 > 0.9, "the layer did not learn"
