"""Pieces the service benchmarks share: a free loopback port and a smooth generated picture."""
import socket

import numpy as np
from PIL import Image


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wave_picture(rng, w, h):
    """A w×h RGB picture of crossing waves; rng is a numpy Generator, so a seed gives the same picture."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    rgb = np.stack([128 + 100 * np.sin(x / rng.uniform(10, 90) + rng.uniform(0, 6)),
                    128 + 100 * np.cos(y / rng.uniform(10, 90)),
                    128 + 100 * np.sin((x + y) / rng.uniform(20, 120))], axis=-1)
    return Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8))
