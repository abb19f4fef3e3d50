import vostrel_kiv_router


def test_module_imports():
    assert vostrel_kiv_router.__all__ == ["PyKivRouter"]
