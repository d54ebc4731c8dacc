import numpy as np
import pytest

from Zorvane.particle import Particle

BOUNDS = np.array([[0.0, -1.0, 5.0], [1.0, 1.0, 6.0]])


def target(x):
    return -np.sum((x - np.array([0.7, 0.2, 5.5])) ** 2)


def test_particle_copies_its_start_and_rebinds_position():
    data = np.array([[0.5, 0.0, 5.2], [0.1, 0.1, 5.1]])
    p = Particle(bounds=BOUNDS, pos=data[0])
    np.testing.assert_array_equal(p.position, data[0])
    old = p.position
    p.evaluate(target)
    p.update_velocity(None, 0.5, 1.0, 1.0)
    p.update_position(BOUNDS)
    assert p.position is not old
    np.testing.assert_array_equal(old, [0.5, 0.0, 5.2])
    np.testing.assert_array_equal(data[0], [0.5, 0.0, 5.2])
    held = p.position
    held[0] = -50.0                     # what a holder does to a handed-out position
    assert p.best_position[0] == 0.5


def test_evaluate_keeps_the_largest_value_and_a_copy_of_its_position():
    p = Particle(bounds=BOUNDS, pos=[0.7, 0.2, 5.5])
    assert p.best_value == -np.inf
    assert p.evaluate(target) == 0.0
    best = p.best_position
    p.position = np.array([0.0, 0.0, 5.0])
    p.evaluate(target)
    assert p.best_value == 0.0 and p.best_position is best
    p.evaluate(lambda x: np.nan)
    assert p.best_value == 0.0


def test_positions_stay_in_bounds_with_wild_velocities():
    np.random.seed(1)
    swarm = [Particle(bounds=BOUNDS, pos=None) for _ in range(10)]
    for p in swarm:
        assert np.all(p.position >= BOUNDS[0]) and np.all(p.position <= BOUNDS[1])
    for _ in range(30):
        for p in swarm:
            p.evaluate(target)
            p.update_velocity(np.array([10.0, -10.0, 100.0]), 1.5, 3.0, 3.0)
            p.update_position(BOUNDS)
            assert np.all(p.position >= BOUNDS[0]) and np.all(p.position <= BOUNDS[1])


def test_social_term_only_with_a_swarm_best():
    p = Particle(bounds=BOUNDS, pos=[0.5, 0.0, 5.5])
    p.evaluate(target)
    p.update_velocity(None, 0.0, 0.0, 1.0)
    np.testing.assert_array_equal(p.velocity, 0.0)
    p.update_velocity([1.0, 1.0, 6.0], 0.0, 0.0, 1.0)
    assert np.all(p.velocity >= 0) and np.any(p.velocity > 0)


def run_swarm():
    swarm = [Particle(bounds=BOUNDS, pos=None) for _ in range(8)]
    best_val, best_pos, seen = -np.inf, None, []
    for _ in range(20):
        for p in swarm:
            p.evaluate(target)
            if p.best_value > best_val:
                best_val, best_pos = p.best_value, p.best_position
        for p in swarm:
            p.update_velocity(best_pos, 0.1, 1, 1)
            p.update_position(BOUNDS)
            seen.append(p.position)
    return np.array(seen), best_val


def test_swarm_is_reproducible_under_the_global_seed_and_climbs():
    np.random.seed(123)
    a, best_a = run_swarm()
    np.random.seed(123)
    b, best_b = run_swarm()
    np.testing.assert_array_equal(a, b)
    assert best_a == best_b and best_a > -0.01


@pytest.mark.parametrize("bounds,pos", [(np.zeros((3, 3)), None), (BOUNDS, [0.0, 0.0])])
def test_bad_bounds_or_start_are_refused(bounds, pos):
    with pytest.raises(ValueError):
        Particle(bounds=bounds, pos=pos)
